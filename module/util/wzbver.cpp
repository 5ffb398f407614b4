// wzbver: position of the first byte of a counted text that does not occur in a set of bytes;
// -1 when every byte occurs in it, and -1 for an empty text or an empty set.
#include "util/util.h"

extern "C" int32_t wzbver(const char* text, int32_t n, const char* set, int32_t m) {
  if (text == nullptr || set == nullptr || n <= 0 || m <= 0) return -1;
  for (int32_t i = 0; i < n; ++i) {
    bool in_set = false;
    for (int32_t j = 0; j < m && !in_set; ++j) in_set = text[i] == set[j];
    if (!in_set) return i;
  }
  return -1;
}
