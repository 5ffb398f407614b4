// wzbstrp: length of a counted text without its trailing run of bytes equal to c (the blank in
// every use); 0 for an empty text or one made only of c.
#include "util/util.h"

extern "C" int32_t wzbstrp(const char* text, int32_t n, char c) {
  if (text == nullptr || n <= 0) return 0;
  while (n > 0 && text[n - 1] == c) --n;
  return n;
}
