// wzcichr: writes the decimal form of a signed 32-bit value (a leading "-" when negative, no
// leading zeros, no terminator) and returns the number of characters, at most 11.
#include "util/util.h"

extern "C" int32_t wzcichr(int32_t value, char* destination) {
  // The magnitude as unsigned, so that the most negative value is written correctly.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  char reversed[10];
  int32_t digits = 0;
  do {
    reversed[digits++] = static_cast<char>('0' + magnitude % 10u);
    magnitude /= 10u;
  } while (magnitude != 0);
  int32_t n = 0;
  if (value < 0) destination[n++] = '-';
  while (digits > 0) destination[n++] = reversed[--digits];
  return n;
}
