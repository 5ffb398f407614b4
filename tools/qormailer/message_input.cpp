// Reading the body and the attachments into spools, with their labels.
#include "message_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

#include "attachment_file.h"
#include "charsets.h"
#include "failure.h"
#include "mime_types.h"
#include "../qormail/terminal_text.h"

namespace qormailer {

namespace {

// Bounds the memory read_body uses, whatever the size of the input.
constexpr size_t CHUNK = 1 << 20;

// `text` converted from one charset to another into a new spool; nothing when it cannot be.
std::optional<SpooledText> converted(const SpooledText& text, const std::string& from,
                                     const std::string& to, const std::string& folder) {
  // The text must have a spool, as it is read without a test. An unknown charset pair, or a piece
  // that does not convert, gives nothing, and the partly filled spool is dropped.
  CharsetConversion conversion(from, to);
  if (!conversion.ok()) return std::nullopt;
  SpooledText out(folder);
  bool ok = true;
  auto append = [&out](std::string_view bytes) { out.append(bytes); };
  text.spool->read([&](std::string_view bytes) {
    // The spool goes on handing over pieces after a failure; the flag keeps them away from the
    // conversion.
    if (ok) ok = conversion.feed(bytes, append);
  });
  if (!ok || !conversion.finish(append)) return std::nullopt;
  return out;
}

}  // namespace

SpooledText read_body(int fd, const std::string& folder) {
  SpooledText body(folder);
  std::vector<char> chunk(CHUNK);
  std::string lines;
  // A chunk can yield one byte more than it holds, when a CR kept from the chunk before turns out
  // to be text.
  lines.reserve(CHUNK + 2);
  bool pending_cr = false;  // a CR that is dropped when a line feed follows it
  bool line_open = false;   // bytes since the last line feed
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A read interrupted by a signal is no error and is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw Failure(EXIT_IO_ERROR, std::string("cannot read the body: ") + std::strerror(errno));
    }
    if (n == 0) break;
    lines.clear();
    for (ssize_t i = 0; i < n; ++i) {
      char c = chunk[static_cast<size_t>(i)];
      // The CR is held across reads, so a CR LF split between two chunks is still joined. "a", CR,
      // CR, LF comes out as "a", CR, LF: only the CR right before the line feed is dropped.
      if (pending_cr) {
        pending_cr = false;
        if (c == '\n') {
          lines += '\n';
          line_open = false;
          continue;
        }
        lines += '\r';
      }
      if (c == '\r') {
        pending_cr = true;
        line_open = true;
        continue;
      }
      lines += c;
      line_open = c != '\n';
    }
    body.append(lines);
  }
  // Empty input leaves the line closed, so the body stays empty.
  if (line_open) body.append("\n");  // a pending CR ended the last line: it goes too
  return body;
}

void label_body(Message& message, SpooledText body, const std::string& wanted,
                const std::string& folder) {
  std::string charset = mime_charset(wanted.empty() ? "utf-8" : wanted);
  // Set first, so the fallback at the end is already labelled correctly.
  message.charset = "utf-8";
  if (charset == "utf-8") {
    message.body = std::move(body);
    return;
  }
  // ASCII bytes are the same in UTF-8, so no conversion is needed; other text goes on to the
  // conversion below.
  if (charset == "us-ascii" && body.scan.is_ascii()) {
    message.body = std::move(body);
    message.charset = charset;
    return;
  }
  if (std::optional<SpooledText> in_charset = converted(body, "UTF-8", charset, folder)) {
    message.body = std::move(*in_charset);
    message.charset = charset;
    return;
  }
  // The conversion wrote to a spool of its own, so the original body is still whole here.
  message.body = std::move(body);
  std::cerr << "qormailer: the body cannot be sent in " << qormail::terminal_text(wanted)
            << "; it is sent in utf-8\n";
}

AttachedFile attached_file(const AttachSpec& wanted, const std::string& folder) {
  SpooledText bytes(folder);
  read_attachment_once(wanted.path, bytes);
  AttachedFile file{wanted.mail_name(), "", "", std::move(bytes)};
  // Taken from file.bytes after the move, and a reference: once file.bytes is replaced by a
  // converted text, it no longer describes what was read.
  const TextScan& scan = file.bytes.scan;
  std::string charset;
  // A type given by the user wins over the extension, and the extension over the contents.
  if (!wanted.content_type.empty()) {
    file.content_type = checked_content_type(wanted.content_type, &charset);
  } else {
    file.content_type = content_type_for_extension(wanted.ext);
    if (file.content_type.empty()) {
      // NUL is valid UTF-8, so it needs its own test to keep binary data from passing as text.
      bool text = !scan.has_nul() && scan.is_utf8();
      file.content_type = text ? "text/plain" : "application/octet-stream";
    }
  }
  // Other types keep their bytes and get no charset, even when an outencoding was given.
  if (!is_textual(file.content_type)) return file;
  if (!wanted.outencoding.empty()) {
    std::string from = mime_charset(wanted.encoding.empty() ? "utf-8" : wanted.encoding);
    std::string to = mime_charset(wanted.outencoding);
    std::optional<SpooledText> in_charset = converted(file.bytes, from, to, folder);
    // Unlike the body, an attachment that does not convert stops the message.
    if (!in_charset) {
      throw Failure(EXIT_DATA, "cannot convert the attachment " + wanted.path + " from " + from +
                                   " to " + to);
    }
    file.bytes = std::move(*in_charset);
    file.charset = to;
  } else if (!wanted.encoding.empty()) {
    // Without an outencoding this is only a label; the bytes are not converted.
    file.charset = mime_charset(wanted.encoding);
  } else if (!charset.empty()) {
    file.charset = charset;
  } else if (const char* marked = scan.byte_order_mark_charset()) {
    // Text in UTF-16 or UTF-32 goes as its bytes; without its charset a reader would take it
    // for US-ASCII (RFC 2046), and show or convert it as such.
    file.charset = marked;
  } else if (scan.is_ascii()) {
    // Tested before UTF-8, since ASCII text is valid UTF-8 as well. Text that is neither keeps an
    // empty charset, and attachment_part then writes no charset parameter.
    file.charset = "us-ascii";
  } else if (scan.is_utf8()) {
    file.charset = "utf-8";
  }
  return file;
}

}  // namespace qormailer
