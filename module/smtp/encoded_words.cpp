// RFC 2047 "B" encoded words of header text; see encoded_words.h.
#include "smtp/encoded_words.h"

#include "frame/globals.h"
#include "frame/services.h"
#include "util/util.h"

namespace qor::smtp_content {

// Turns header text into RFC 2047 "B" words, one per call. The caller tests the text here, runs
// prepare once to fix the charset name, the conversion and the byte budget, then calls next_word
// while its position is below the text's length. next_word relies on what prepare stored, so
// prepare must have returned 0 first.
bool needs_encoded_words(const char* text, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
    if (text[i] == '=' && i + 1 < n && text[i + 1] == '?') return true;
  }
  return false;
}

Status EncodedWords::prepare(MessageBuffer* buffer) {
  if (buffer->charset_len > 0) {
    int32_t unused = 0, target = 0;
    host::wzsxce2(buffer->encoding, &unused, &target);
    Status rc = converter_.prepare(buffer->encoding, target);
    if (rc != 0) return rc;
    convert_ = true;
    charset_ = buffer->charset;
    charset_len_ = buffer->charset_len;
  } else {
    // The session encoding's MIME name; the bytes need no conversion.
    char ident[4] = {};
    int32_t ident_len = 4;
    Status rc = host::wztxcnm(session_default_encoding(), 1, ident, &ident_len);
    if (rc != 0) return rc;
    rc = host::wztxxref(1, ident, 4, 6, &charset_, &charset_len_);
    if (rc != 0) return rc;
    if (charset_ == nullptr || charset_len_ <= 0) return RC_BADVALUE;
    convert_ = false;
  }
  // The 7 counts "=?", "?B?" and "?=". Base64 makes 4 characters of 3 bytes, so a 5-byte charset
  // name gives (73 - 12) / 4 = 15 groups, or 45 bytes.
  word_bytes_ = ((ENCODED_WORD_LIMIT - 7 - charset_len_) / 4) * 3;
  return word_bytes_ > 0 ? 0 : RC_BADVALUE;
}

int32_t EncodedWords::encoded_size(const char* text, int32_t n) {
  return convert_ ? converter_.convert(text, n) : n;
}

int32_t EncodedWords::next_word(const char* text, int32_t n, int32_t* pos, char* out,
                                int32_t room) {
  const int32_t start = *pos;
  // A room too small for one base64 group falls back to the full budget, so the word may then
  // exceed the room.
  int32_t word_bytes = room < ENCODED_WORD_LIMIT ? ((room - 7 - charset_len_) / 4) * 3 : 0;
  if (word_bytes <= 0) word_bytes = word_bytes_;
  // Grow the run a character at a time while its converted form fits the word; a single
  // character too large for a word goes alone.
  int32_t run = 0;
  while (start + run < n) {
    int32_t next = run + character_span(text + start + run, n - start - run, 1);
    // The whole run is measured again each time, in converted bytes, since those are what base64
    // expands.
    int32_t size = encoded_size(text + start, next);
    if (size < 0) return size;
    if (size > word_bytes && run > 0) break;
    run = next;
    if (size > word_bytes) break;
  }
  const char* bytes = text + start;
  int32_t count = run;
  if (convert_) {
    // Converted again because the loop's last measurement may have covered one character more than
    // the run.
    count = converter_.convert(text + start, run);
    if (count < 0) return count;
    bytes = converter_.data();
  }
  char base64[SMTP_LINE_SIZE];
  int32_t base64_len = 0;
  if (encode_base64(reinterpret_cast<const unsigned char*>(bytes), count, base64, SMTP_LINE_SIZE,
                    &base64_len, 0) != 0) {
    return RC_NOMEM;
  }
  // Checked before out is written; *pos moves only on success.
  if (7 + charset_len_ + base64_len > SMTP_LINE_SIZE) return RC_TOOLONG;
  int32_t len = 0;
  out[len++] = '=';
  out[len++] = '?';
  copy_bytes(out + len, charset_, static_cast<size_t>(charset_len_));
  len += charset_len_;
  copy_bytes(out + len, "?B?", 3);
  len += 3;
  copy_bytes(out + len, base64, static_cast<size_t>(base64_len));
  len += base64_len;
  out[len++] = '?';
  out[len++] = '=';
  *pos = start + run;
  return len;
}

}  // namespace qor::smtp_content
