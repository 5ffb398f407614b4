// What the header writer, the body encoder and the attachment writer share: sending a text as a
// protocol line of its own buffer, converting text to an output encoding, the base64 stream that
// turns bytes into 72-character wire lines, character boundaries of the session encoding, the
// textual-type rule, and splitting a record at the line breaks it holds.
//
// Every routine returns 0 or the status that ends the caller's work (a failed send, a missing
// buffer, a line that would not fit the 1000-byte line buffer).
#pragma once

#include <cstdint>

#include "frame/globals.h"
#include "smtp/smtp_session.h"

namespace qor::smtp_content {

constexpr int32_t BASE64_GROUP = 54;       // bytes of one 72-character wire line
constexpr int32_t HEADER_LINE_LIMIT = 998;  // characters of a header line before its CR LF

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Composes `text` in the session's cleared line buffer, converts it from the session encoding
// to the protocol encoding in a conversion buffer obtained for this line, appends `ending`
// unconverted and sends it. RC_TOOLONG when the converted line and its ending pass the buffer.
Status send_protocol_text(SmtpSession* session, const char* text, int32_t n,
                          const char* ending = "\r\n", int32_t ending_len = 2);

// Sends bytes that are already in wire form (base64 text), followed by CR LF when asked. The
// bytes must not lie in the session's line buffer: they are copied into it.
Status send_wire_bytes(SmtpSession* session, const char* bytes, int32_t n, bool crlf);

// Looks for a reply that has already arrived; a failure reply ends the transfer.
Status look_for_reply(SmtpSession* session);

// Converts text of the session encoding to one output encoding: through wzsxcvt when the
// conversion target lies from 1 to 25, otherwise through wztxcod to the encoding itself.
class OutputConverter {
 public:
  OutputConverter() = default;
  OutputConverter(const OutputConverter&) = delete;
  OutputConverter& operator=(const OutputConverter&) = delete;
  ~OutputConverter() { heap_free(buffer_); }
  Status prepare(int32_t encoding, int32_t target);
  // Converts n bytes; the result is in data(). Returns the byte count, negative on failure.
  int32_t convert(const char* text, int32_t n);
  const char* data() const { return buffer_; }
  int32_t capacity() const { return capacity_; }

 private:
  char* buffer_ = nullptr;
  int32_t capacity_ = 0;
  int32_t encoding_ = 0;
  int32_t target_ = 0;
};

// The wire lines of a long stream gathered side by side in one block of the host's memory
// (kSize bytes, about a send buffer's worth) and sent a block at a time, with one look for a
// reply after each: the host gathers that much before it writes anyway, so a reply is seen as
// soon as before, at a fraction of the calls. A writer sends its first kSize bytes line by line
// (counting them with sent_alone) and the block is taken only then, so a short stream is sent
// exactly as it always was.
class WireBlock {
 public:
  static constexpr int32_t kSize = 885 * 74;  // 885 base64 lines of 72 characters and CR LF

  explicit WireBlock(SmtpSession* session) : session_(session) {}
  // Whether the next wire line is gathered: so once kSize bytes went out line by line, when the
  // block is taken (RC_NOMEM without memory).
  Status gathering(bool* gathered);
  bool is_open() const { return static_cast<bool>(block_); }
  // Counts `n` bytes of a wire line the writer sent itself.
  void sent_alone(int32_t n) { alone_ += n; }
  // Room for `n` more bytes (at most kSize) at *at; what is gathered is sent first when they
  // would not fit. commit(n) then counts them in.
  Status reserve(int32_t n, char** at);
  void commit(int32_t n) { length_ += n; }
  // Gathers one wire line: a period first when `dot`, the `n` bytes, CR LF. RC_TOOLONG when the
  // line would not fit the session's line buffer, as a line sent alone would not.
  Status add_line(bool dot, const char* bytes, int32_t n);
  // Sends what is gathered, if anything, and looks for a reply.
  Status send();

 private:
  SmtpSession* session_;
  HostBlock block_;
  int32_t length_ = 0;
  int32_t alone_ = 0;  // bytes of the lines sent one by one
};

// Gathers bytes across calls into groups of 54 and sends each full group as one wire line of
// 72 base64 characters and CR LF, then looks for a reply; past its first WireBlock::kSize bytes
// the lines are encoded straight into a WireBlock. finish() sends what is left.
class Base64Stream {
 public:
  explicit Base64Stream(SmtpSession* session) : session_(session), block_(session) {}
  Status add(const char* bytes, int32_t n);
  Status finish();

 private:
  static constexpr int32_t kLineBytes = 72 + 2;

  Status flush();
  // The wire line of `n` bytes (at most one group): into the block, or sent alone.
  Status line_out(const unsigned char* group, int32_t n);

  SmtpSession* session_;
  unsigned char group_[BASE64_GROUP] = {};
  int32_t fill_ = 0;
  WireBlock block_;
};

// The largest count <= `wanted` of bytes from `text` that ends on a character boundary of the
// session encoding (only UTF-8 has characters of several bytes here); never less than 1 when
// wanted is at least 1, so that every loop over a text makes progress.
int32_t character_span(const char* text, int32_t available, int32_t wanted);

// True when the session encoding is UTF-8.
bool session_is_utf8();

// The session's default encoding (the language descriptor's, else the session encoding).
int32_t session_default_encoding();

// Text types (text/, application/x-qor..., application/postscript) are sent as lines; every
// other content type as binary. A null type is text.
bool is_textual_type(const char* type, int32_t length);

// The next segment of a record split at the line breaks it holds (CR LF, a lone CR or a lone
// LF). `broken` is set when the segment was ended by such a break.
struct Segment {
  const char* text;
  int32_t length;
  bool broken;
};
// Takes the segment starting at *pos of text[0, n) and advances *pos past it and its break.
Segment next_segment(const char* text, int32_t n, int32_t* pos);

// The same for text that goes out in base64, which carries every byte: only LF, CR LF and a CR
// that ends the record break it; a CR inside a line stays a byte of that line.
Segment next_stream_segment(const char* text, int32_t n, int32_t* pos);

// True when some CR is neither part of a CR LF nor the record's last byte: a byte that lines of
// text cannot carry (on the wire a CR stands only in CR LF), so text holding one goes in base64.
bool holds_lone_cr(const char* text, int32_t n);

// True when every byte is below 128.
bool all_ascii(const char* text, int32_t n);

// True when some byte is NUL.
bool holds_nul(const char* text, int32_t n);

}  // namespace qor::smtp_content
