// RFC 2047 encoded words of the "B" kind for header text: the Subject and display names.
//
// The words carry the message's header charset, the text converted to the output encoding;
// when the header lines carry no charset name (US-ASCII and its kin), text that still needs
// encoding goes out in the session encoding's own charset, its bytes as they stand, so that a
// header line is always 7-bit. Every word holds a whole number of characters and is at most
// 73 characters long unless one character alone is longer.
#pragma once

#include <cstdint>

#include "access/records.h"
#include "smtp/content_io.h"
#include "smtp/smtp_session.h"

namespace qor::smtp_content {

constexpr int32_t ENCODED_WORD_LIMIT = 73;

// True when a text must go out as encoded words: it holds a byte of 128 or above, or "=?",
// which a reader would take for the start of an encoded word.
bool needs_encoded_words(const char* text, int32_t n);

class EncodedWords {
 public:
  EncodedWords() = default;
  EncodedWords(const EncodedWords&) = delete;
  EncodedWords& operator=(const EncodedWords&) = delete;

  // Chooses the charset as above. RC_BADVALUE when its name leaves no room for a character.
  Status prepare(MessageBuffer* buffer);
  // Writes the word for the longest run of whole characters from text[*pos] that fits `room`
  // (at most ENCODED_WORD_LIMIT; less where the word shares its line with a field name) into
  // `out` (SMTP_LINE_SIZE bytes: a single character too large for a word goes alone) and moves
  // *pos past the run. Returns the word's length, or a negative status.
  int32_t next_word(const char* text, int32_t n, int32_t* pos, char* out,
                    int32_t room = ENCODED_WORD_LIMIT);

 private:
  int32_t encoded_size(const char* text, int32_t n);
  OutputConverter converter_;
  bool convert_ = false;
  const char* charset_ = nullptr;
  int32_t charset_len_ = 0;
  int32_t word_bytes_ = 0;
};

}  // namespace qor::smtp_content
