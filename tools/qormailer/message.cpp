// Message composition: header lines, encoded words, parameters, transfer encodings and parts.
#include "message.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

#include "base64.h"
#include "charsets.h"
#include "failure.h"
#include "transfer_encoding.h"

namespace qormailer {

namespace {

// Both the blank-by-blank folding of header text and the choice between a one-line and a sectioned
// RFC 2231 parameter measure against this width.
constexpr size_t FOLD_AT = 76;
// The longest line RFC 5322 allows, not counting its line end.
constexpr size_t LONGEST_LINE = 998;
// With this size the first section of a filename takes 19 characters of name and charset mark plus
// 48 of value; with the leading blank and the semicolon that is 69, inside FOLD_AT.
constexpr size_t SECTION_CHARS = 48;  // characters of one RFC 2231 section's value
// A multiple of three, so a full word needs no Base64 padding.
constexpr size_t WORD_BYTES = 45;  // 60 Base64 characters: an encoded word of 72
// After "Subject: ", 52 Base64 characters: a line holding encoded words stays within 76.
constexpr size_t SUBJECT_FIRST_WORD_BYTES = 39;

// The lower bound also keeps NUL out, which strchr would otherwise find as the end of its list.
bool is_token_char(unsigned char c) {
  return c > 32 && c < 127 && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// A dot is not in the list, so a name such as "J. Smith" is not plain words. NUL is tested apart
// because strchr matches the terminator.
bool is_atext(unsigned char c) {
  return std::isalnum(c) != 0 || (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

// Tab counts as a control character here. A line feed matters most: inside a header value it would
// end the line.
bool has_control(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The cast to unsigned char is needed because tolower is undefined for negative char values.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(const std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// An empty text is no token; checked_content_type relies on this to refuse "text/" and a parameter
// without a name.
bool all_token(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// name="value", or the RFC 2231 form name*=utf-8''%XX when the value is not plain ASCII text
// (or too long for a line between quotes); an RFC 2231 value too long for one folded line goes
// in numbered sections, name*0*=utf-8''...; name*1*=..., each on a line of its own.
std::string parameter(const std::string& name, const std::string& value) {
  // A value holding "=?" could be read as an encoded word, so it takes the RFC 2231 form.
  if (is_ascii(value) && !has_control(value) && value.find("=?") == std::string::npos) {
    // Only the quote and the backslash need escaping between quotes. A value that grows too long
    // for one line falls through to the percent form below.
    std::string quoted;
    for (char c : value) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    if (name.size() + quoted.size() + 5 <= LONGEST_LINE) return name + "=\"" + quoted + "\"";
  }
  static const char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : value) {
    // The characters with a meaning in the RFC 2231 form, the percent sign, the apostrophe and the
    // asterisk, are left out of this list and so get encoded.
    if (std::isalnum(c) != 0 || std::strchr("!#$&+-.^_`|~", c) != nullptr) {
      encoded += static_cast<char>(c);
    } else {
      // One byte becomes three characters: é, the bytes C3 A9, gives %C3%A9.
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  // For the name "filename" (8 characters) up to 56 encoded characters stay on one line: 8 + 56 +
  // 12 = 76.
  if (name.size() + encoded.size() + 12 <= FOLD_AT) return name + "*=utf-8''" + encoded;
  std::string sections;
  size_t at = 0;
  for (int number = 0; at < encoded.size(); ++number) {
    // If the cut would fall after "%" or "%C", the end moves back by one or two, so a section
    // holds 46 to 48 characters, except the last, which takes what is left.
    size_t end = std::min(at + SECTION_CHARS, encoded.size());
    // A %XX stays whole ("%" is always encoded, so every "%" begins one).
    if (end < encoded.size() && encoded[end - 1] == '%') end -= 1;
    else if (end < encoded.size() && encoded[end - 2] == '%') end -= 2;
    if (number > 0) sections += ";\n ";
    // Only section 0 carries the charset, but each section keeps the final asterisk, which marks
    // its value as percent-encoded.
    sections += name + "*" + std::to_string(number) + "*=" + (number == 0 ? "utf-8''" : "") +
                encoded.substr(at, end - at);
    at = end;
  }
  return sections;
}

// The plain subject folded before blanks so that no line grows past the usual width.
std::string folded_text(const std::string& label, const std::string& text) {
  // The column starts after the label, its colon and a blank, which the caller writes.
  std::string out;
  size_t column = label.size() + 2;
  size_t at = 0;
  while (at < text.size()) {
    // Searching from at + 1 leaves each blank at the head of the piece after it: "a b" gives "a"
    // and " b". A fold put before that blank makes a valid continuation line, and unfolding
    // restores the text unchanged.
    size_t next = text.find(' ', at + 1);
    std::string piece = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    // The first piece stays beside the label however long it is, and a piece wider than the line
    // is not split.
    if (column + piece.size() > FOLD_AT && column > label.size() + 2 && piece[0] == ' ') {
      out += '\n';
      column = 0;
    }
    out += piece;
    column += piece.size();
    at = next == std::string::npos ? text.size() : next;
  }
  return out;
}

// Decides whether a subject can go as it stands. Since folded_text breaks only at blanks, a run of
// more than 898 characters without one counts as not plain, and compose sends encoded words
// instead.
bool plain_header_text(const std::string& text) {
  if (!is_ascii(text) || has_control(text) || text.find("=?") != std::string::npos) return false;
  size_t run = 0;
  for (char c : text) {
    run = c == ' ' ? 0 : run + 1;
    if (run > LONGEST_LINE - 100) return false;
  }
  return true;
}

std::string address_header(const std::string& label, const std::vector<Recipient>& list) {
  // Folded before any blank, inside a name too, so that an encoded name and its address need
  // not share a line; the folds of a name's encoded words are blanks like the others.
  std::string flat;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) flat += ", ";
    const std::string& item = list[i].header;
    for (size_t at = 0; at < item.size(); ++at) {
      // Dropping only the line feed leaves the blank that encoded_words put after it, so
      // neighbouring words stay separated.
      if (item[at] == '\n') continue;
      flat += item[at];
    }
  }
  return label + ": " + folded_text(label, flat) + "\n";
}

// The "=_" at the start cannot occur in Base64 or quoted-printable data; for a 7bit body the 24
// random digits make a clash improbable. The "=" also means the boundary parameter must be quoted,
// which parameter() does.
std::string random_boundary() {
  std::random_device device;
  static const char hex[] = "0123456789abcdef";
  std::string boundary = "=_qormail_";
  for (int i = 0; i < 24; ++i) boundary += hex[device() & 15];
  return boundary;
}

// A text without a spool counts as empty and writes nothing.
void copy(const SpooledText& text, Output& out) {
  if (text.spool) text.spool->read([&out](std::string_view bytes) { out.write(bytes); });
}

// Pieces from the spool need not end on a group of three bytes, so finish() must come after the
// last one to write the remainder.
void base64_lines(const SpooledText& text, Output& out) {
  Base64Lines encoder(out);
  if (text.spool) text.spool->read([&encoder](std::string_view bytes) { encoder.feed(bytes); });
  encoder.finish();
}

// Writes its own content headers and the blank line that ends them, so it serves both as the end
// of the message's header block and as the first part of a multipart.
void body_part(const Message& m, Output& out) {
  std::string type = m.content_type;
  if (is_textual(type)) {
    type += "; " + parameter("charset", m.charset.empty() ? "utf-8" : m.charset);
    // The encoding is named in the header before any body byte goes out, so the choice rests on
    // the scan kept with the text.
    if (!m.body.scan.needs_transfer_encoding()) {
      out.write("Content-Type: " + type + "\nContent-Transfer-Encoding: 7bit\n\n");
      copy(m.body, out);
      return;
    }
    out.write("Content-Type: " + type + "\nContent-Transfer-Encoding: quoted-printable\n\n");
    QuotedPrintable encoder(out);
    if (m.body.spool) {
      m.body.spool->read([&encoder](std::string_view bytes) { encoder.feed(bytes); });
    }
    encoder.finish();
    return;
  }
  out.write("Content-Type: " + type + "\nContent-Transfer-Encoding: base64\n\n");
  base64_lines(m.body, out);
}

// The name is given twice because some mail readers look at the name parameter and not at
// filename. Base64 is used for text too, which keeps the file's own line ends.
void attachment_part(const AttachedFile& file, Output& out) {
  std::string type = file.content_type;
  if (!file.charset.empty()) type += ";\n " + parameter("charset", file.charset);
  out.write("Content-Type: " + type + ";\n " + parameter("name", file.mail_name) +
            "\nContent-Disposition: attachment;\n " + parameter("filename", file.mail_name) +
            "\nContent-Transfer-Encoding: base64\n\n");
  base64_lines(file.bytes, out);
}

}  // namespace

// Compares beginnings only, so parameters after the type do no harm and "application/x-qor" covers
// longer subtypes.
bool is_textual(const std::string& content_type) {
  std::string type = lower(content_type);
  for (const char* prefix : {"text/", "application/x-qor", "application/postscript"}) {
    if (type.compare(0, std::strlen(prefix), prefix) == 0) return true;
  }
  return false;
}

std::string encoded_words(const std::string& utf8, size_t first_bytes) {
  std::string out;
  size_t at = 0;
  while (at < utf8.size()) {
    // A subject of 100 ASCII bytes with a first limit of 39 is split into words of 39, 45 and 16
    // bytes.
    const size_t word_bytes = out.empty() ? first_bytes : WORD_BYTES;
    size_t end = at + word_bytes < utf8.size() ? at + word_bytes : utf8.size();
    // Never cut a UTF-8 sequence between two words.
    while (end < utf8.size() && end > at + 1 &&
           (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) {
      // With é at offsets 38 and 39, an end of 39 moves back to 38 and the whole letter goes to
      // the next word. The at + 1 bound keeps the loop advancing on malformed input.
      --end;
    }
    // Readers drop the white space between two encoded words, so the fold adds nothing to the
    // text.
    if (!out.empty()) out += "\n ";
    out += "=?UTF-8?B?" + base64_encode(utf8.substr(at, end - at)) + "?=";
    at = end;
  }
  return out;
}

std::string header_phrase(const std::string& display) {
  if (!is_ascii(display) || has_control(display)) return encoded_words(display);
  bool plain = true;
  for (unsigned char c : display) plain = plain && (c == ' ' || is_atext(c));
  // "=" and "?" both pass is_atext, so "=?" needs its own test; such a name is quoted.
  if (plain && display.find("=?") == std::string::npos) return display;
  std::string quoted = "\"";
  for (char c : display) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string checked_content_type(const std::string& text, std::string* charset) {
  if (has_control(text) || !is_ascii(text)) {
    throw Failure(EXIT_DATA, "content type holds control or non-ASCII characters: " + text);
  }
  std::vector<std::string> pieces;
  std::string piece;
  bool in_quotes = false;
  for (char c : text) {
    // A semicolon between quotes does not split: text/plain; name="a;b" gives two pieces.
    if (c == '"') in_quotes = !in_quotes;
    if (c == ';' && !in_quotes) {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  pieces.push_back(piece);
  if (in_quotes) throw Failure(EXIT_DATA, "content type has an unclosed quote: " + text);
  std::string type = lower(trimmed(pieces[0]));
  // A second slash is refused too, as it is not a token character.
  size_t slash = type.find('/');
  if (slash == std::string::npos || !all_token(type.substr(0, slash)) ||
      !all_token(type.substr(slash + 1))) {
    throw Failure(EXIT_DATA, "not a content type (type/subtype): " + text);
  }
  std::vector<std::string> names;
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string p = trimmed(pieces[i]);
    // Lets a trailing or doubled semicolon pass.
    if (p.empty()) continue;
    size_t eq = p.find('=');
    std::string name = eq == std::string::npos ? "" : lower(trimmed(p.substr(0, eq)));
    std::string value = eq == std::string::npos ? "" : trimmed(p.substr(eq + 1));
    bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (!all_token(name) || (!quoted && !all_token(value))) {
      throw Failure(EXIT_DATA, "content type has a malformed parameter: " + text);
    }
    // Names are already in lower case, so "Charset" and "charset" count as the same parameter.
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      throw Failure(EXIT_DATA, "content type names the parameter " + name + " twice: " + text);
    }
    names.push_back(name);
    if (name == "charset") {
      // The quotes come off because parameter() adds its own when the label is written.
      if (charset != nullptr) *charset = quoted ? value.substr(1, value.size() - 2) : value;
      continue;
    }
    // Text/HTML; Charset="UTF-8"; Level=1 returns "text/html; level=1" and hands back UTF-8.
    // Leaving the charset in would label the part twice.
    type += "; " + name + "=" + value;
  }
  return type;
}

void compose(const Message& m, Output& out) {
  std::string head = "Date: " + m.date + "\nFrom: " + m.from + "\n";
  if (!m.to.empty()) head += address_header("To", m.to);
  if (!m.cc.empty()) head += address_header("Cc", m.cc);
  if (!m.subject.empty()) {
    head += "Subject: " +
            (plain_header_text(m.subject) ? folded_text("Subject", m.subject)
                                          : encoded_words(m.subject, SUBJECT_FIRST_WORD_BYTES)) +
            "\n";
  }
  // No blank line follows yet: the content headers still belong to this block.
  head += "Message-ID: <" + m.message_id + ">\nMIME-Version: 1.0\n";
  if (m.attachments.empty()) {
    out.write(head);
    body_part(m, out);
    return;
  }

  std::string boundary = random_boundary();
  out.write(head + "Content-Type: multipart/mixed;\n " + parameter("boundary", boundary) +
            "\n\nThis is a message in several parts.\n");
  const std::string delimiter = "--" + boundary + "\n";
  out.write(delimiter);
  body_part(m, out);
  // The line end before a delimiter belongs to the delimiter.
  out.write("\n");
  for (const AttachedFile& file : m.attachments) {
    out.write(delimiter);
    attachment_part(file, out);
    out.write("\n");
  }
  // The two closing hyphens mark the end of the last part.
  out.write("--" + boundary + "--\n");
}

}  // namespace qormailer
