// The check that text survives its conversion to the output encoding. See output_fidelity.h.
//
// A character the target lacks becomes "?" in every target but UTF-8 (which holds them all), so
// for an encoding without shift sequences the text is whole when its conversion holds no more
// "?" bytes than it had: in these encodings the byte 0x3F is never part of a longer character.
// In an encoding with shift sequences (ISO-2022-...) it may be, so there the conversion is
// converted back and must give the text again.
#include "smtp/output_fidelity.h"

#include "frame/globals.h"
#include "frame/services.h"
#include "smtp/address_header.h"
#include "util/util.h"

namespace qor::smtp_content {

namespace {

constexpr int32_t CHUNK = 240;  // session bytes converted at a time, well within the buffers
constexpr int32_t BACK_SIZE = 4 * CHUNK + 16;
constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

int32_t question_marks(const char* text, int32_t n) {
  int32_t count = 0;
  for (int32_t i = 0; i < n; ++i) count += text[i] == '?' ? 1 : 0;
  return count;
}

bool is_shifted(int32_t encoding) {
  const Gcb* gcb = v_global_gcb_anchor;
  return gcb != nullptr && gcb->encodings != nullptr && encoding >= 0 &&
         encoding < gcb->encoding_count &&
         gcb->encodings[encoding].kind == ENCODING_KIND_SHIFTED;
}

bool same_bytes(const char* a, const char* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

bool converts_whole(OutputConverter* converter, int32_t encoding, int32_t target, const char* text,
                    int32_t n) {
  if (target == PROTOCOL_ENCODING || n <= 0) return true;
  const bool shifted = is_shifted(encoding);
  int32_t pos = 0;
  while (pos < n) {
    int32_t chunk = character_span(text + pos, n - pos, CHUNK);
    const char* piece = text + pos;
    pos += chunk;
    int32_t converted = converter->convert(piece, chunk);
    if (converted < 0) return true;  // the send reports a conversion that fails
    if (!shifted) {
      if (question_marks(converter->data(), converted) > question_marks(piece, chunk)) return false;
      continue;
    }
    char back[BACK_SIZE];
    int32_t room = BACK_SIZE;
    int32_t rc = host::wztxcod(converter->data(), converted, encoding, back, &room,
                               v_global_gcb_anchor->session_encoding, 0);
    if (rc < 0) return true;
    if (room != chunk || !same_bytes(back, piece, chunk)) return false;
  }
  return true;
}

bool replacement_marks_bad_input(int32_t encoding) {
  if (!session_is_utf8()) return false;
  int32_t unused = 0;
  int32_t target = 0;
  if (host::wzsxce2(encoding, &unused, &target) < 0) return false;
  OutputConverter converter;
  if (converter.prepare(encoding, target) != 0) return false;
  return !converts_whole(&converter, encoding, target, REPLACEMENT, 3);
}

bool holds_replacement(const char* text, int32_t n) {
  for (int32_t i = 0; i + 2 < n; ++i) {
    if (text[i] == REPLACEMENT[0] && text[i + 1] == REPLACEMENT[1] && text[i + 2] == REPLACEMENT[2]) {
      return true;
    }
  }
  return false;
}

}  // namespace qor::smtp_content

namespace qor {

using namespace smtp_content;

Status smtp_check_output_fidelity(MessageBuffer* buffer, SmtpSession* session) {
  const int32_t target = session->conversion_target;
  if (target == PROTOCOL_ENCODING) return 0;
  OutputConverter converter;
  Status rc = converter.prepare(buffer->encoding, target);
  if (rc != 0) return rc;
  bool whole = true;
  // The subject and the display names are converted only when the header lines carry a charset
  // (else they go out in the session's own).
  if (buffer->charset_len > 0) {
    const char* subject = buffer->fields.subject;
    if (subject != nullptr) {
      whole = converts_whole(&converter, buffer->encoding, target, subject, wzstlen(subject));
    }
    const MessageFields& f = buffer->fields;
    const char* lists[] = {f.from != nullptr ? f.from : f.emailid, f.sender, f.replyto, f.to,
                           f.cc};
    for (const char* list : lists) {
      if (!whole || list == nullptr) continue;
      rc = address_names_convert_whole(list, &converter, buffer->encoding, target, &whole);
      if (rc != 0) return rc;
    }
  }
  // A body of a type that is not text goes out as its bytes, unconverted.
  const char* type = buffer->fields.type;
  int32_t type_len = type != nullptr ? wzstlen(type) : 0;
  if (type_len > 0 && (type[0] == '\'' || type[0] == '"')) {
    ++type;
    type_len -= type_len > 1 && type[type_len - 2] == type[-1] ? 2 : 1;
  }
  if (is_textual_type(type, type_len)) {
    for (const BodyLine* line = buffer->first_line; whole && line != nullptr; line = line->next) {
      whole = converts_whole(&converter, buffer->encoding, target, line->text, line->length);
    }
  }
  if (whole) return 0;
  host::wrmksub(2, nullptr, 0, "ENCODING", 8);
  return RC_BADVALUE;
}

}  // namespace qor
