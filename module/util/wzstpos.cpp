// wzstpos: position of the first byte equal to c among the first n bytes of a counted text;
// -1 when there is none, when n is 0 or less, or when the text is null.
#include "util/util.h"

extern "C" int32_t wzstpos(const char* text, int32_t n, char c) {
  if (text == nullptr) return -1;
  for (int32_t i = 0; i < n; ++i) {
    if (text[i] == c) return i;
  }
  return -1;
}
