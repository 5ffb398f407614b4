// vzsetl: position of the first byte equal to a character among the first n bytes of a text.
#include "frame/globals.h"

namespace qor {

int32_t vzsetl(const char* text, int32_t length, char c) {
  for (int32_t i = 0; i < length; ++i) {
    if (text[i] == c) return i;
  }
  return -1;
}

}  // namespace qor
