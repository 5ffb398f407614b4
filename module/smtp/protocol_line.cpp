// The one way a protocol line goes on the wire: smtp_send_line.
//
// The line is put into the session's line buffer, converted from the session encoding to the
// protocol encoding through the conversion buffer, given its line end unconverted and sent. A
// line that with its end would not fit the line buffer is refused with RC_TOOLONG (the start of
// the text prepared as the message insert): nothing is cut and nothing is written past a buffer.
// Otherwise the result is 0, the status of the conversion or the status of the send.
#include "frame/globals.h"
#include "frame/services.h"
#include "smtp/smtp_session.h"

namespace qor {

namespace {

struct LineEnding {
  const char* bytes;
  int32_t length;
};

// Indexed by LineEnd.
constexpr LineEnding kLineEndings[] = {
    {"\r\n", 2},    // crlf
    {"", 0},        // none
    {">\r\n", 3},   // angle_crlf
    {";\r\n", 3},   // semicolon_crlf
    {"\"\r\n", 3},  // quote_crlf
};

constexpr int32_t TOO_LONG_INSERT = 60;  // bytes of the refused line shown in the message

Status refuse_long_line(const char* text, int32_t length) {
  int32_t shown = length < TOO_LONG_INSERT ? length : TOO_LONG_INSERT;
  if (shown < 0 || text == nullptr) shown = 0;
  host::wrmksub(2, &shown, 4, text, shown);
  return RC_TOOLONG;
}

}  // namespace

Status smtp_send_line(SmtpSession* session, const char* text, int32_t length, LineEnd end) {
  const LineEnding& ending = kLineEndings[static_cast<int>(end)];
  const int32_t room = SMTP_LINE_SIZE - ending.length;
  if (length < 0 || length > room || (text == nullptr && length > 0)) {
    return refuse_long_line(text, length);
  }
  // The text may already lie in the line buffer, so it moves before the rest is cleared.
  if (length > 0) move_bytes(session->line, text, static_cast<size_t>(length));
  fill_bytes(session->line + length, 0, static_cast<size_t>(SMTP_LINE_SIZE - length));
  session->line_len = 0;
  if (length > 0) {
    int32_t converted = host::wzsxcvt(session->line, length, session->conversion,
                                      session->conversion_size, -1, PROTOCOL_ENCODING, 0);
    if (converted < 0) return converted;  // the host's status
    if (converted > room || converted > session->conversion_size) {
      return refuse_long_line(session->line, length);
    }
    copy_bytes(session->line, session->conversion, static_cast<size_t>(converted));
    session->line_len = converted;
  }
  copy_bytes(session->line + session->line_len, ending.bytes, static_cast<size_t>(ending.length));
  session->line_len += ending.length;
  return host::wqssend(session->socket, session->line, session->line_len, 0);
}

}  // namespace qor
