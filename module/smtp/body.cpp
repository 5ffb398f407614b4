// The message body on the SMTP road: the resolution of the output encoding and its charset
// name before the connection (smtp_resolve_output_encoding), then, after the header lines, the
// MIME header lines, the multipart frame up to the first part's headers (its boundary chosen
// with the reading of the parts, part_scan.h), and the buffered body lines in their body mode
// (smtp_send_mime_and_body).
//
// Body modes: text sent as lines ("7bit" when every byte is below 128 and the output is the
// protocol encoding, "8bit" otherwise), text as one base64 stream of the converted lines with
// their CR LF (an output encoding with a conversion target from 1 to 25 other than 12), and the
// whole body as one base64 stream of its bytes (a content type that is not textual). A text body
// that plain lines cannot carry unchanged (a line longer than 998 bytes, a NUL byte, or a CR
// that is neither part of a CR LF nor a record's last byte) goes out as that base64 stream of its
// lines too, so that the reader decodes exactly the text that was written; with FLAGS=L lines go
// out as they are, one wire line each, and in record mode (recfm bit 2) no line end is added at
// all. A line break held inside a record always goes out as CR LF on a wire line of text (in
// base64 a lone CR stays a byte of its line), so nothing in the body can end the DATA phase
// early, and a period that begins a wire line is doubled. A single-part body ends with its own last line end; in a multipart body the
// CR LF before the next delimiter belongs to that delimiter.
//
// Every routine returns 0 or the status that ends the session: a host service's, RC_NOMEM, or
// that of a failure reply that arrived while the body went out.
#include "frame/services.h"
#include "smtp/part_scan.h"
#include "smtp/content_io.h"
#include "smtp/content_type.h"
#include "smtp/extensions.h"
#include "smtp/text_checks.h"
#include "util/text_scan.h"
#include "util/util.h"

namespace qor {

namespace {

using namespace smtp_content;

constexpr int32_t TEXT_PIECE_LIMIT = 998;
constexpr int32_t LINE_ROOM = SMTP_LINE_SIZE - 2;  // converted bytes of a line before CR LF
constexpr int32_t CHARSET_NAME_LIMIT = 63;           // longer names leave no room in a subject word

enum class BodyMode { text, line_base64, whole_base64 };

bool no_header_charset(int32_t encoding) { return encoding == 28 || encoding == 29 || encoding == 62; }

Status send_text(SmtpSession* session, const char* text) {
  return send_protocol_text(session, text, wzstlen(text));
}

// "prefix" followed by `value`, sent as one protocol line.
Status send_joined(SmtpSession* session, const char* prefix, const char* value, int32_t value_len,
                   LineEnd end = LineEnd::crlf) {
  char text[SMTP_LINE_SIZE];
  int32_t prefix_len = wzstlen(prefix);
  if (prefix_len + value_len > SMTP_LINE_SIZE) return RC_TOOLONG;
  copy_bytes(text, prefix, static_cast<size_t>(prefix_len));
  if (value_len > 0) copy_bytes(text + prefix_len, value, static_cast<size_t>(value_len));
  const char* ending = end == LineEnd::semicolon_crlf ? ";\r\n"
                       : end == LineEnd::quote_crlf   ? "\"\r\n"
                                                      : "\r\n";
  return send_protocol_text(session, text, prefix_len + value_len, ending, wzstlen(ending));
}

// Sends the body lines in their mode, one wire write at a time, looking for a reply after each;
// past the first block's worth, plain lines and base64 lines are gathered a block at a time.
class BodyWriter {
 public:
  BodyWriter(SmtpSession* session, BodyMode mode, bool record_mode, bool long_lines)
      : session_(session), mode_(mode), record_mode_(record_mode), long_lines_(long_lines),
        stream_(session), gathered_(session) {}

  Status prepare(int32_t encoding, int32_t target) { return converter_.prepare(encoding, target); }

  // Lines that are known to hold no line break, written in the session's text when that is
  // already the protocol's, may go out straight from their blocks (see send_as_it_is).
  void allow_lines_as_they_are() { as_they_are_ = mode_ == BodyMode::text && !record_mode_; }

  Status send_line(BodyLine* line) {
    if (as_they_are_ && at_line_start_ && line->length > 0 && line->length <= TEXT_PIECE_LIMIT &&
        line->text[0] != '.') {
      return send_as_it_is(line);
    }
    // The lines gathered so far go out before anything else is sent.
    Status gone = gathered_.send();
    if (gone != 0) return gone;
    if (mode_ == BodyMode::whole_base64) return stream_.add(line->text, line->length);
    int32_t pos = 0;
    do {
      // Lines of text break at every CR or LF a record holds; base64 keeps a lone CR.
      Segment segment = mode_ == BodyMode::text ? next_segment(line->text, line->length, &pos)
                                                : next_stream_segment(line->text, line->length, &pos);
      Status rc = mode_ == BodyMode::text ? send_text_segment(segment) : send_base64_segment(segment);
      if (rc != 0) return rc;
    } while (pos < line->length);
    return 0;
  }

  Status finish() {
    Status rc = gathered_.send();
    return rc != 0 ? rc : stream_.finish();
  }

  // Whether the last wire line written was ended (always so for the base64 modes).
  bool at_line_start() const { return mode_ != BodyMode::text || at_line_start_; }

 private:
  // The piece of text[pos, n) that goes out next as plain text: at most 998 bytes, broken at a
  // blank when the line goes on and neither long lines nor records are asked for.
  int32_t plain_piece(const char* text, int32_t pos, int32_t n, bool* continues) const {
    int32_t rest = n - pos;
    *continues = false;
    if (rest <= TEXT_PIECE_LIMIT) return rest;
    if (long_lines_ || record_mode_) {
      *continues = true;
      return character_span(text + pos, rest, TEXT_PIECE_LIMIT);
    }
    // The break goes before a blank (byte 0x20); tabs are text like any other byte.
    if (text[pos + TEXT_PIECE_LIMIT] == ' ') return TEXT_PIECE_LIMIT;
    for (int32_t i = pos + TEXT_PIECE_LIMIT - 1; i > pos; --i) {
      if (text[i] == ' ') return i - pos;
    }
    return character_span(text + pos, rest, TEXT_PIECE_LIMIT);
  }

  // Converts text[0, piece) and makes the piece smaller until it fits the line buffer with its
  // CR LF (an output encoding of several bytes a character). Returns the converted count.
  int32_t convert_fitting(const char* text, int32_t* piece) {
    for (;;) {
      int32_t converted = converter_.convert(text, *piece);
      if (converted < 0 || converted <= LINE_ROOM || *piece <= 1) return converted;
      int32_t smaller = static_cast<int32_t>(static_cast<int64_t>(*piece) * LINE_ROOM / converted);
      if (smaller >= *piece) smaller = *piece - 1;
      *piece = character_span(text, *piece, smaller > 0 ? smaller : 1);
    }
  }

  Status send_text_segment(const Segment& segment) {
    int32_t pos = 0;
    do {
      bool continues = false;
      int32_t piece = plain_piece(segment.text, pos, segment.length, &continues);
      const char* text = segment.text + pos;
      if (piece > 0 && at_line_start_ && text[0] == '.') {
        Status rc = send_wire_bytes(session_, ".", 1, false);
        if (rc != 0) return rc;
      }
      int32_t whole = piece;
      int32_t converted = convert_fitting(text, &piece);
      if (converted < 0) return converted;
      if (piece < whole) continues = continues || long_lines_ || record_mode_;
      bool line_end = !record_mode_ && !continues;
      Status rc = send_wire_bytes(session_, converter_.data(), converted, line_end);
      if (rc != 0) return rc;
      if (converted > 0 || line_end) at_line_start_ = line_end;
      rc = look_for_reply(session_);
      if (rc != 0) return rc;
      pos += piece;
    } while (pos < segment.length);
    if (segment.broken && record_mode_) {
      Status rc = send_wire_bytes(session_, "", 0, true);
      if (rc != 0) return rc;
      at_line_start_ = true;
      return look_for_reply(session_);
    }
    return 0;
  }

  // Line base64: the converted pieces of the line and their CR LF join one base64 stream, so
  // that no padding stands inside the body and every decoder gets all of it back.
  Status send_base64_segment(const Segment& segment) {
    int32_t pos = 0;
    do {
      int32_t rest = segment.length - pos;
      int32_t piece = character_span(segment.text + pos, rest, TEXT_PIECE_LIMIT);
      int32_t converted = converter_.convert(segment.text + pos, piece);
      if (converted < 0) return converted;
      Status rc = stream_.add(converter_.data(), converted);
      if (rc != 0) return rc;
      pos += piece;
      bool more = pos < segment.length;
      // The pieces of one line join in the stream: the decoded line is whole whatever its length.
      bool line_end = record_mode_ ? (!more && segment.broken) : !more;
      if (line_end) {
        rc = stream_.add("\r\n", 2);
        if (rc != 0) return rc;
      }
    } while (pos < segment.length);
    return 0;
  }

  // The wire line of a plain line is the line and CR LF. The first WireBlock::kSize bytes of
  // such lines go one by one: the two bytes go into the spare bytes of its block (past its
  // length: the line itself is unchanged), and the block is sent as it lies, one copy into the
  // socket's send buffer, with one look, as the general way takes for such a line. The lines
  // after those are gathered in a WireBlock: one copy, and a send and a look a block.
  Status send_as_it_is(BodyLine* line) {
    // Through a pointer: `text` is declared with four bytes, the block holds the whole line.
    char* text = line->text;
    bool gathered = false;
    Status rc = gathered_.gathering(&gathered);
    if (rc != 0) return rc;
    if (gathered) return gathered_.add_line(false, text, line->length);
    const int32_t n = line->length + 2;
    text[line->length] = '\r';
    text[line->length + 1] = '\n';
    gathered_.sent_alone(n);
    rc = host::wqssend(session_->socket, text, n, 0);
    if (rc != 0) return rc;
    return look_for_reply(session_);
  }

  SmtpSession* session_;
  BodyMode mode_;
  bool record_mode_;
  bool long_lines_;
  bool as_they_are_ = false;
  bool at_line_start_ = true;
  OutputConverter converter_;
  Base64Stream stream_;
  WireBlock gathered_;
};

const char* transfer_encoding(BodyMode mode, int32_t target, bool ascii_body) {
  if (mode != BodyMode::text) return "base64";
  return target == PROTOCOL_ENCODING && ascii_body ? "7bit" : "8bit";
}

// What the body holds that decides how text lines can carry it.
struct BodyShape {
  bool ascii = true;       // every byte below 128
  bool plain_safe = true;  // no NUL, no lone CR, no line (between line breaks) over 998 bytes
};

// Whether a line of n bytes fits one wire line: by its own length when the output is the
// session's text unchanged, else by its converted length (a conversion may widen the text).
bool fits_one_line(const Segment& segment, OutputConverter* widening) {
  if (segment.length > TEXT_PIECE_LIMIT) return false;
  if (widening == nullptr || segment.length * 4 <= TEXT_PIECE_LIMIT) return true;
  int32_t converted = widening->convert(segment.text, segment.length);
  return converted >= 0 && converted <= TEXT_PIECE_LIMIT;
}

// `widening` converts to the output encoding when it is not the session's; null otherwise.
BodyShape body_shape(const MessageBuffer* buffer, OutputConverter* widening) {
  BodyShape shape;
  // Lines classified as they were written answer without a pass over the body, unless one is
  // long enough that its pieces between line breaks must be measured, or one holds a CR.
  if ((buffer->line_kinds & LINES_CLASSIFIED) != 0 && widening == nullptr &&
      buffer->longest_line <= TEXT_PIECE_LIMIT && (buffer->line_kinds & TEXT_HAS_BREAK) == 0) {
    shape.ascii = (buffer->line_kinds & TEXT_HAS_HIGH) == 0;
    shape.plain_safe = (buffer->line_kinds & TEXT_HAS_NUL) == 0;
    return shape;
  }
  for (const BodyLine* line = buffer->first_line; line != nullptr; line = line->next) {
    if (shape.ascii && !all_ascii(line->text, line->length)) shape.ascii = false;
    if (!shape.plain_safe) continue;
    if (holds_nul(line->text, line->length) || holds_lone_cr(line->text, line->length)) {
      shape.plain_safe = false;
      continue;
    }
    if (widening == nullptr && line->length <= TEXT_PIECE_LIMIT) continue;
    int32_t pos = 0;
    while (pos < line->length) {
      if (!fits_one_line(next_segment(line->text, line->length, &pos), widening)) {
        shape.plain_safe = false;
        break;
      }
    }
  }
  return shape;
}

// Content-Type, the charset parameter and Content-Transfer-Encoding of a single-part message,
// or of the first part when `type` is given.
Status send_typed_header(SmtpSession* session, const char* type, BodyMode mode,
                         const char* encoding_label) {
  const char* shown = type != nullptr ? type : "text/plain";
  // A charset the type names already (the output's, as the resolution checked) is not repeated.
  bool named = type != nullptr && content_type_shape(type, wzstlen(type)).charset != nullptr;
  int32_t charset_len = named ? 0 : session->output_charset_len;
  bool textual = mode != BodyMode::whole_base64;
  LineEnd end = textual && charset_len > 0 ? LineEnd::semicolon_crlf : LineEnd::crlf;
  Status rc = send_joined(session, "Content-Type: ", shown, wzstlen(shown), end);
  if (rc != 0) return rc;
  if (textual && charset_len > 0) {
    rc = send_joined(session, "        charset=", session->output_charset, charset_len);
    if (rc != 0) return rc;
  }
  return send_joined(session, "Content-Transfer-Encoding: ", encoding_label, wzstlen(encoding_label));
}

}  // namespace

Status smtp_resolve_output_encoding(MessageBuffer* buffer, SmtpSession* session) {
  const Gcb* gcb = v_global_gcb_anchor;
  if (buffer->encoding >= 1 && buffer->encoding <= 25) {
    int32_t language_code = gcb->language != nullptr ? gcb->language->double_byte_code : 0;
    buffer->encoding = host::wzsxcei(language_code, buffer->encoding);
  }
  char ident[4] = {};
  int32_t ident_len = 4;
  Status rc = host::wztxcnm(buffer->encoding, 1, ident, &ident_len);
  if (rc != 0) return rc;
  const char* name = nullptr;
  int32_t name_len = 0;
  rc = host::wztxxref(1, ident, 4, 6, &name, &name_len);
  if (rc != 0) return rc;
  int32_t encoding = 0;
  rc = host::wztxcei(1, ident, 4, &encoding);
  if (rc != 0) return rc;
  buffer->encoding = encoding;
  int32_t unused = 0;
  int32_t target = 0;
  host::wzsxce2(encoding, &unused, &target);
  if (name == nullptr || name_len < 0) name_len = 0;
  if (name_len >= CHARSET_NAME_LIMIT) {
    host::wrmksub(2, nullptr, 0, "ENCODING", 8);
    return RC_BADVALUE;
  }
  fill_bytes(buffer->charset, 0, sizeof buffer->charset);
  buffer->charset_len = 0;
  if (!no_header_charset(encoding) && name_len > 0) {
    copy_bytes(buffer->charset, name, static_cast<size_t>(name_len));
    buffer->charset_len = name_len;
  }
  session->output_charset = name;
  session->output_charset_len = name_len;
  session->conversion_target = target;
  rc = smtp_check_content(buffer);
  if (rc != 0 || buffer->fields.type == nullptr) return rc;
  // A charset in TYPE names the text the body sends: it must be the output's (when the output
  // has a name; else the type's is the only one).
  const char* type = buffer->fields.type;
  ContentTypeShape shape = content_type_shape(type, wzstlen(type));
  if (shape.charset != nullptr && name_len > 0 && is_textual_type(type, wzstlen(type)) &&
      !same_charset(shape.charset, shape.charset_len, name, name_len)) {
    host::wrmksub(2, nullptr, 0, "TYPE", 4);
    return RC_BADVALUE;
  }
  return 0;
}

Status smtp_send_mime_and_body(EmailFile* file, MessageBuffer* buffer, SmtpSession* session) {
  char* type = buffer->fields.type;
  int32_t type_len = type != nullptr ? wzstlen(type) : 0;
  if (type_len > 0 && (type[0] == '\'' || type[0] == '"')) type_len = wzstrpq(type, type_len);

  int32_t target = session->conversion_target;
  BodyMode mode = !is_textual_type(type, type_len)      ? BodyMode::whole_base64
                  : target == PROTOCOL_ENCODING           ? BodyMode::text
                  : target >= 1 && target <= 25           ? BodyMode::line_base64
                                                          : BodyMode::text;
  bool record_mode = file != nullptr && (file->recfm & RECFM_RECORD_MODE) != 0;
  bool long_lines = (buffer->flags & FLAG_LONG_LINES) != 0;
  BodyShape shape;
  if (mode == BodyMode::text) {
    OutputConverter widening;
    bool same_text = session_is_utf8() && target == PROTOCOL_ENCODING;
    if (!same_text) {
      Status prepared = widening.prepare(buffer->encoding, target);
      if (prepared != 0) return prepared;
    }
    shape = body_shape(buffer, same_text ? nullptr : &widening);
  }
  // Lines the reader would get back changed (cut, or holding a NUL or a lone CR that 7bit and
  // 8bit text may not carry) go as base64 of the lines instead, unless the user asked for lines
  // as they are (a lone CR then ends a wire line, as every line break a record holds does).
  if (mode == BodyMode::text && !shape.plain_safe && !long_lines && !record_mode) {
    mode = BodyMode::line_base64;
  }
  // A server that answered EHLO without 8BITMIME takes 7-bit text only (RFC 6152): 8-bit lines
  // go as base64 of the lines then. After HELO nothing is known, and lines go as they are.
  if (mode == BodyMode::text && !record_mode && smtp_seven_bit_only(session) &&
      (!shape.ascii || target != PROTOCOL_ENCODING)) {
    mode = BodyMode::line_base64;
  }
  const char* encoding_label = transfer_encoding(mode, target, shape.ascii);

  Status rc = 0;
  if (buffer->fields.attach != nullptr && session->boundary_len == 0) {
    // The session reads the parts and chooses the boundary before it connects; a caller that
    // did not has it done here.
    rc = smtp_prepare_parts(buffer, session);
    if (rc != 0) return rc;
  }
  rc = send_text(session, "MIME-Version: 1.0");
  if (rc != 0) return rc;
  if (buffer->fields.attach == nullptr) {
    rc = send_typed_header(session, type, mode, encoding_label);
  } else {
    rc = send_joined(session, "Content-Type: multipart/mixed; boundary=\"", session->boundary,
                     session->boundary_len, LineEnd::quote_crlf);
    if (rc == 0) rc = send_text(session, "");
    if (rc == 0) rc = send_joined(session, "--", session->boundary, session->boundary_len);
    if (rc == 0 && type != nullptr) {
      rc = send_typed_header(session, type, mode, encoding_label);
    } else if (rc == 0) {
      if (session->output_charset_len > 0) {
        rc = send_joined(session, "Content-Type: text/plain; charset=", session->output_charset,
                         session->output_charset_len);
      } else {
        rc = send_text(session, "Content-Type: text/plain; charset=US-ASCII");
      }
      if (rc == 0) {
        rc = send_joined(session, "Content-Transfer-Encoding: ", encoding_label,
                         wzstlen(encoding_label));
      }
    }
  }
  if (rc == 0) rc = send_text(session, "");
  if (rc == 0) rc = look_for_reply(session);
  if (rc != 0) return rc;

  BodyWriter writer(session, mode, record_mode, long_lines);
  rc = writer.prepare(buffer->encoding, target);
  if (rc != 0) return rc;
  if (session_is_utf8() && target == PROTOCOL_ENCODING &&
      (buffer->line_kinds & LINES_CLASSIFIED) != 0 && (buffer->line_kinds & TEXT_HAS_BREAK) == 0) {
    writer.allow_lines_as_they_are();
  }
  for (BodyLine* line = buffer->first_line; line != nullptr; line = line->next) {
    rc = writer.send_line(line);
    if (rc != 0) return rc;
  }
  rc = writer.finish();
  // The CR LF before a delimiter is the delimiter's; a single-part body only needs its last
  // line ended (record mode may leave it open) before the line that ends the DATA phase.
  bool multipart = buffer->fields.attach != nullptr;
  if (rc == 0 && (multipart || !writer.at_line_start())) rc = send_text(session, "");
  if (rc == 0) rc = look_for_reply(session);
  return rc;
}

}  // namespace qor
