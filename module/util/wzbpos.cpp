// wzbpos: the same search as wzstpos under the name the byte-string callers use.
#include "util/util.h"

extern "C" int32_t wzbpos(const char* text, int32_t n, char c) {
  if (text == nullptr) return -1;
  for (int32_t i = 0; i < n; ++i) {
    if (text[i] == c) return i;
  }
  return -1;
}
