// wzstrpq: removes the enclosing quotes of a counted text in place. The first byte is the quote
// character q and the last the closing quote (not tested); every pair q q inside becomes one q,
// a single q is kept as it stands, and a NUL is placed after the result. Returns the new length.
#include "util/util.h"

extern "C" int32_t wzstrpq(char* text, int32_t n) {
  if (text == nullptr || n <= 0) return 0;
  if (n < 2) {
    text[0] = '\0';
    return 0;
  }
  const char quote = text[0];
  const int32_t end = n - 1;  // the closing quote
  int32_t out = 0;
  for (int32_t i = 1; i < end; ++i) {
    text[out++] = text[i];
    if (text[i] == quote && i + 1 < end && text[i + 1] == quote) ++i;
  }
  text[out] = '\0';
  return out;
}
