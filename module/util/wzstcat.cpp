// wzstcat: joins counted pieces into a field and returns the number of bytes of pieces and
// separators placed.
//
//   wzstcat(destination, size, separator, count, piece1, len1, piece2, len2, ...)
//
// A size of 0 or more is a blank-padded field of that many bytes; a negative size s is a
// terminated field of at most -s-1 bytes of text and a NUL (the destination holds -s bytes).
// A separator 0..255 is the byte placed between consecutive pieces while room is left; any
// other value means none. Each piece is cut to the room left; copying stops when the room is
// used up. Piece lengths below 0 count as 0.
#include "frame/globals.h"
#include "util/util.h"

extern "C" int32_t wzstcat(char* destination, int32_t size, int32_t separator, int32_t count, ...) {
  if (destination == nullptr) return 0;
  const bool terminated = size < 0;
  // -(size + 1) cannot overflow, even for the most negative size.
  const int32_t capacity = terminated ? -(size + 1) : size;
  const bool has_separator = separator >= 0 && separator <= 255;

  int32_t placed = 0;
  __builtin_va_list pieces;
  __builtin_va_start(pieces, count);
  for (int32_t k = 0; k < count && placed < capacity; ++k) {
    const char* piece = __builtin_va_arg(pieces, const char*);
    int32_t length = __builtin_va_arg(pieces, int32_t);
    if (length < 0 || piece == nullptr) length = 0;
    const int32_t room = capacity - placed;
    if (length > room) length = room;
    qor::copy_bytes(destination + placed, piece, static_cast<size_t>(length));
    placed += length;
    if (has_separator && k + 1 < count && placed < capacity) {
      destination[placed++] = static_cast<char>(separator);
    }
  }
  __builtin_va_end(pieces);

  if (terminated) {
    destination[placed] = '\0';
  } else {
    qor::fill_bytes(destination + placed, ' ', static_cast<size_t>(capacity - placed));
  }
  return placed;
}
