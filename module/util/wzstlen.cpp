// wzstlen: length of a terminated text (bytes before the first NUL); 0 for a null pointer.
#include "util/util.h"

extern "C" int32_t wzstlen(const char* text) {
  if (text == nullptr) return 0;
  int32_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}
