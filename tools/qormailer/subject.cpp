// Decoding of the subject word.
#include "subject.h"

#include "base64.h"
#include "failure.h"

namespace qormailer {

// Strips an optional encoded-word wrapper and decodes the Base64 inside. In "=?UTF-8?B?QUJD?=" the
// charset ends at index 7, so the payload starts at 10, is 4 characters long and gives "ABC". The
// charset name is not used, and the minimum length keeps the opening and closing marks from
// sharing a character.
std::string decode_subject(const std::string& word) {
  std::string base64 = word;
  if (word.size() >= 4 && word.compare(0, 2, "=?") == 0 &&
      word.compare(word.size() - 2, 2, "?=") == 0) {
    size_t charset_end = word.find('?', 2);
    if (charset_end == std::string::npos || charset_end + 3 > word.size() - 2 ||
        (word[charset_end + 1] != 'B' && word[charset_end + 1] != 'b') ||
        word[charset_end + 2] != '?') {
      throw Failure(EXIT_DATA, "the subject word is not a Base64 encoded word");
    }
    base64 = word.substr(charset_end + 3, word.size() - 2 - (charset_end + 3));
  }
  std::optional<std::string> subject = base64_decode(base64);
  if (!subject) throw Failure(EXIT_DATA, "the subject word is not Base64");
  return *subject;
}

}  // namespace qormailer
