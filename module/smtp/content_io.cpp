// The shared pieces of the message text writers: protocol lines with their own conversion
// buffer, output conversion, the base64 stream, character boundaries, the textual-type rule and
// record segments. See content_io.h.
#include "smtp/content_io.h"

#include "frame/services.h"
#include "util/text_scan.h"
#include "util/util.h"

namespace qor::smtp_content {

namespace {

constexpr int32_t HOST_ENCODING_UTF8 = 12;

struct TextualPrefix {
  const char* text;
  int32_t length;
};

// An entry matches any type that begins with it, so "application/x-qor" also accepts longer names
// that start the same way.
constexpr TextualPrefix kTextualPrefixes[] = {
    {"text/", 5},
    {"application/x-qor", 17},
    {"application/x-qor-log", 20},
    {"application/x-qor-output", 24},
    {"application/postscript", 22},
};

}  // namespace

// `text` must not lie in the session's line buffer, which is cleared before the text is copied in.
// With n of 0 only the ending goes out, and with no ending either nothing is sent and the result
// is 0.
Status send_protocol_text(SmtpSession* session, const char* text, int32_t n, const char* ending,
                          int32_t ending_len) {
  fill_bytes(session->line, 0, SMTP_LINE_SIZE);
  session->line_len = 0;
  if (n > SMTP_LINE_SIZE) return RC_TOOLONG;
  int32_t converted = 0;
  if (n > 0) {
    // The conversion can lengthen the text, so the room is worked out for a full line rather than
    // for n.
    int32_t capacity = wztxc2b(SMTP_LINE_SIZE, PROTOCOL_ENCODING);
    HostBlock buffer(HostBlock::From::heap, static_cast<uint32_t>(capacity));
    if (!buffer) return RC_NOMEM;
    copy_bytes(session->line, text, static_cast<size_t>(n));
    converted = host::wzsxcvt(session->line, n, buffer.chars(), capacity, -1, PROTOCOL_ENCODING, 0);
    if (converted < 0) return converted;
    // With the 1000-byte line buffer, 998 converted bytes and CR LF just fit; 999 are refused
    // before anything is sent.
    if (converted + ending_len > SMTP_LINE_SIZE) return RC_TOOLONG;
    copy_bytes(session->line, buffer.chars(), static_cast<size_t>(converted));
  }
  if (ending_len > 0) copy_bytes(session->line + converted, ending, static_cast<size_t>(ending_len));
  session->line_len = converted + ending_len;
  if (session->line_len == 0) return 0;
  return host::wqssend(session->socket, session->line, session->line_len, 0);
}

Status send_wire_bytes(SmtpSession* session, const char* bytes, int32_t n, bool crlf) {
  int32_t total = n + (crlf ? 2 : 0);
  if (total > SMTP_LINE_SIZE) return RC_TOOLONG;
  // The bytes come from the writers' own buffers, never from the line buffer itself.
  if (n > 0) copy_bytes(session->line, bytes, static_cast<size_t>(n));
  if (crlf) {
    session->line[n] = '\r';
    session->line[n + 1] = '\n';
  }
  session->line_len = total;
  if (total == 0) return 0;
  return host::wqssend(session->socket, session->line, total, 0);
}

Status look_for_reply(SmtpSession* session) { return smtp_poll(session); }

// May be called again for another encoding, as the earlier buffer is freed first. After RC_NOMEM
// there is no buffer, so convert must not be called.
Status OutputConverter::prepare(int32_t encoding, int32_t target) {
  encoding_ = encoding;
  target_ = target;
  capacity_ = wztxc2b(SMTP_LINE_SIZE, encoding);
  if (capacity_ < SMTP_LINE_SIZE * 4) capacity_ = SMTP_LINE_SIZE * 4;
  heap_free(buffer_);
  buffer_ = static_cast<char*>(heap_alloc(static_cast<uint32_t>(capacity_)));
  return buffer_ != nullptr ? 0 : RC_NOMEM;
}

// Takes at most SMTP_LINE_SIZE bytes a call, since the buffer is sized for that much; a longer
// text has to be passed in pieces. Each call overwrites the result of the one before.
int32_t OutputConverter::convert(const char* text, int32_t n) {
  if (n <= 0) return 0;
  if (n > SMTP_LINE_SIZE) n = SMTP_LINE_SIZE;
  if (target_ >= 1 && target_ <= 25) {
    return host::wzsxcvt(text, n, buffer_, capacity_, -1, target_, 0);
  }
  // `room` goes in as the buffer's capacity and comes back as the number of bytes written.
  int32_t room = capacity_;
  int32_t rc = host::wztxcod(text, n, v_global_gcb_anchor->session_encoding, buffer_, &room,
                             encoding_, 0);
  if (rc < 0) return rc;
  return room;
}

Status WireBlock::gathering(bool* gathered) {
  *gathered = true;
  if (block_) return 0;
  // kSize is 65490 bytes, so after 885 full base64 lines sent alone the next line opens the block.
  // Once open it stays in use for the rest of the stream.
  if (alone_ < kSize) {
    *gathered = false;
    return 0;
  }
  return block_.allocate(HostBlock::From::heap, kSize, ALLOC_FILLED) ? 0 : RC_NOMEM;
}

// Needs an open block, so gathering must have answered true first. The pointer holds only until
// the next reserve or send, and the bytes written there count only after commit.
Status WireBlock::reserve(int32_t n, char** at) {
  if (length_ + n > kSize) {
    Status rc = send();
    if (rc != 0) return rc;
  }
  *at = block_.chars() + length_;
  return 0;
}

Status WireBlock::add_line(bool dot, const char* bytes, int32_t n) {
  // The added period is left out of this limit: 998 bytes with a period make 1001 bytes in the
  // block.
  if (n + 2 > SMTP_LINE_SIZE) return RC_TOOLONG;
  const int32_t total = (dot ? 1 : 0) + n + 2;
  char* at = nullptr;
  Status rc = reserve(total, &at);
  if (rc != 0) return rc;
  if (dot) *at++ = '.';
  copy_bytes(at, bytes, static_cast<size_t>(n));
  at[n] = '\r';
  at[n + 1] = '\n';
  commit(total);
  return 0;
}

Status WireBlock::send() {
  if (length_ == 0) return 0;
  int32_t n = length_;
  // Emptied before the send, so a failed block is not sent a second time by a later call.
  length_ = 0;
  Status rc = host::wqssend(session_->socket, block_.chars(), n, 0);
  if (rc != 0) return rc;
  return look_for_reply(session_);
}

// With 10 bytes held over, 120 new ones go as 44 to fill the group, then 54 as a group of their
// own, and 22 wait for the next call or finish.
Status Base64Stream::add(const char* bytes, int32_t n) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  while (n > 0) {
    // Whole groups straight from the caller's bytes once the lines are gathered.
    if (fill_ == 0 && block_.is_open() && n >= BASE64_GROUP) {
      Status rc = line_out(in, BASE64_GROUP);
      if (rc != 0) return rc;
      in += BASE64_GROUP;
      n -= BASE64_GROUP;
      continue;
    }
    int32_t take = BASE64_GROUP - fill_;
    if (take > n) take = n;
    copy_bytes(group_ + fill_, in, static_cast<size_t>(take));
    fill_ += take;
    in += take;
    n -= take;
    if (fill_ == BASE64_GROUP) {
      Status rc = flush();
      if (rc != 0) return rc;
    }
  }
  return 0;
}

// Call once, after the last add: a group short of 54 bytes may end in base64 padding, which
// belongs only at the end of the stream. Full groups divide by 3 and need none.
Status Base64Stream::finish() {
  Status rc = fill_ > 0 ? flush() : 0;
  return rc != 0 ? rc : block_.send();
}

Status Base64Stream::flush() {
  Status rc = line_out(group_, fill_);
  fill_ = 0;
  return rc;
}

Status Base64Stream::line_out(const unsigned char* group, int32_t n) {
  bool gathered = false;
  Status rc = block_.gathering(&gathered);
  if (rc != 0) return rc;
  // The 72 characters are written where the wire line is composed (in the block, or in the
  // session's line buffer for a line sent alone), and CR LF after them.
  char* line = session_->line;
  if (gathered) {
    // Room for a full line is asked for even when the group is short; commit then counts only what
    // was written. A last group of 10 bytes gives 16 characters, so 18 bytes with CR LF.
    rc = block_.reserve(kLineBytes, &line);
    if (rc != 0) return rc;
  }
  int32_t text_len = 0;
  if (encode_base64(group, n, line, kLineBytes - 2, &text_len, 0) != 0) return RC_NOMEM;
  line[text_len] = '\r';
  line[text_len + 1] = '\n';
  if (gathered) {
    block_.commit(text_len + 2);
    return 0;
  }
  session_->line_len = text_len + 2;
  block_.sent_alone(session_->line_len);
  rc = host::wqssend(session_->socket, line, session_->line_len, 0);
  if (rc != 0) return rc;
  return look_for_reply(session_);
}

bool session_is_utf8() { return v_global_gcb_anchor->session_encoding == HOST_ENCODING_UTF8; }

int32_t session_default_encoding() {
  const Gcb* gcb = v_global_gcb_anchor;
  // A default encoding of 0 in the language descriptor counts as not set.
  if (gcb->language != nullptr && gcb->language->default_encoding != 0) {
    return gcb->language->default_encoding;
  }
  return gcb->session_encoding;
}

int32_t character_span(const char* text, int32_t available, int32_t wanted) {
  // Settled first, so that text[span] below always lies inside the text.
  if (wanted >= available) return available;
  if (wanted <= 0) return 0;
  if (!session_is_utf8()) return wanted;
  // A byte 10xxxxxx continues the character before it; back off to its lead byte.
  int32_t span = wanted;
  while (span > 0 && (static_cast<unsigned char>(text[span]) & 0xC0) == 0x80) --span;
  // For the bytes 61 C3 A9 and wanted 2, the cut would fall before A9, so it backs off to 1. For
  // C3 A9 and wanted 1 it reaches 0, and the result below is 2, more than wanted; a caller needs
  // room for that.
  if (span > 0) return span;
  // One character longer than wanted: take it whole.
  span = 1;
  while (span < available && (static_cast<unsigned char>(text[span]) & 0xC0) == 0x80) ++span;
  return span;
}

bool is_textual_type(const char* type, int32_t length) {
  if (type == nullptr) return true;
  for (const TextualPrefix& prefix : kTextualPrefixes) {
    if (length < prefix.length) continue;
    if (wzstcmn(type, prefix.length, prefix.text, prefix.length, 0) == 0) return true;
  }
  return false;
}

// The segment points into `text` and copies nothing. "a\r\nb" gives "a" with `broken` set and *pos
// 3, then "b" without it and *pos 4.
Segment next_segment(const char* text, int32_t n, int32_t* pos) {
  int32_t start = *pos;
  int32_t end = find_line_break(text, start, n);
  Segment segment{text + start, end - start, end < n};
  if (end < n) {
    end += (text[end] == '\r' && end + 1 < n && text[end + 1] == '\n') ? 2 : 1;
  }
  *pos = end;
  return segment;
}

Segment next_stream_segment(const char* text, int32_t n, int32_t* pos) {
  int32_t start = *pos;
  int32_t end = find_line_break(text, start, n);
  // Passes over each CR that is followed by something other than LF. In "a\rb\r\nc" the CR at 1 is
  // skipped and the one at 3 ends the segment, which is the 3 bytes "a\rb"; *pos becomes 5.
  while (end < n && text[end] == '\r' && end + 1 < n && text[end + 1] != '\n') {
    end = find_line_break(text, end + 1, n);
  }
  Segment segment{text + start, end - start, end < n};
  // A CR that still has a byte after it here is followed by LF, as the loop passed over the
  // others, so 2 is right without looking again.
  if (end < n) end += text[end] == '\r' && end + 1 < n ? 2 : 1;
  *pos = end;
  return segment;
}

// The LF of a CR LF is found as a break of its own on the next round and does no harm, since only
// a CR is tested.
bool holds_lone_cr(const char* text, int32_t n) {
  for (int32_t at = find_line_break(text, 0, n); at < n; at = find_line_break(text, at + 1, n)) {
    if (text[at] == '\r' && at + 1 < n && text[at + 1] != '\n') return true;
  }
  return false;
}

bool all_ascii(const char* text, int32_t n) { return (classify_text(text, n) & TEXT_HAS_HIGH) == 0; }

bool holds_nul(const char* text, int32_t n) { return (classify_text(text, n) & TEXT_HAS_NUL) != 0; }

}  // namespace qor::smtp_content
