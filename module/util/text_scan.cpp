// The text scans of text_scan.h. With SSE2 a step compares 16 bytes against CR, LF and NUL at
// once and gathers the high bits; without it, a 64-bit word holds eight bytes and the classic
// "has a zero byte" test (exact as a yes or no) finds a byte of a given value in it.
#include "util/text_scan.h"

#include "frame/globals.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qor {

namespace {

// Goes byte by byte from `from`, so both versions of classify_text can hand it the tail too short
// for a full step; with from == n it returns 0.
int32_t classify_bytes(const char* text, int32_t from, int32_t n) {
  int32_t kinds = 0;
  for (int32_t i = from; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') kinds |= TEXT_HAS_BREAK;
    if (c == 0) kinds |= TEXT_HAS_NUL;
    if (c >= 0x80) kinds |= TEXT_HAS_HIGH;
  }
  return kinds;
}

}  // namespace

#if defined(__SSE2__)

int32_t classify_text(const char* text, int32_t n) {
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  __m128i breaks = zero, nuls = zero, bytes = zero;
  int32_t i = 0;
  // Written as n - i so that the sum i + 16 cannot overflow near the top of int32_t; a load never
  // reaches past text + n.
  for (; n - i >= 16; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    breaks = _mm_or_si128(breaks, _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    nuls = _mm_or_si128(nuls, _mm_cmpeq_epi8(v, zero));
    // ORing the bytes themselves is enough: bit 7 of a lane ends up set only if some byte there
    // was 0x80 or more, and movemask reads just that bit.
    bytes = _mm_or_si128(bytes, v);
  }
  int32_t kinds = classify_bytes(text, i, n);
  if (_mm_movemask_epi8(breaks) != 0) kinds |= TEXT_HAS_BREAK;
  if (_mm_movemask_epi8(nuls) != 0) kinds |= TEXT_HAS_NUL;
  if (_mm_movemask_epi8(bytes) != 0) kinds |= TEXT_HAS_HIGH;
  return kinds;
}

int32_t find_line_break(const char* text, int32_t from, int32_t n) {
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  int32_t i = from;
  for (; n - i >= 16; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    // Bit k of the mask stands for byte i + k, so the lowest set bit is the first break: "ab\r\n"
    // at i gives binary 1100 and i + 2. __builtin_ctz is undefined for 0, hence the test.
    if (mask != 0) return i + __builtin_ctz(static_cast<unsigned>(mask));
  }
  while (i < n && text[i] != '\r' && text[i] != '\n') ++i;
  return i;
}

#else

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Copying the bytes lets the word start at any address, aligned or not.
uint64_t load_word(const char* bytes) {
  uint64_t word;
  copy_bytes(&word, bytes, sizeof word);
  return word;
}

// Only zero or nonzero counts, not which bits are set: a borrow out of a 00 byte also marks a 01
// byte just above it.
constexpr uint64_t has_zero_byte(uint64_t word) { return (word - kOnes) & ~word & kHighBits; }

// The XOR turns each byte equal to the wanted character into 00.
constexpr uint64_t has_line_break(uint64_t word) {
  return has_zero_byte(word ^ (kOnes * '\r')) | has_zero_byte(word ^ (kOnes * '\n'));
}

}  // namespace

int32_t classify_text(const char* text, int32_t n) {
  uint64_t breaks = 0, nuls = 0, bytes = 0;
  int32_t i = 0;
  for (; n - i >= 8; i += 8) {
    uint64_t word = load_word(text + i);
    breaks |= has_line_break(word);
    nuls |= has_zero_byte(word);
    bytes |= word;
  }
  int32_t kinds = classify_bytes(text, i, n);
  if (breaks != 0) kinds |= TEXT_HAS_BREAK;
  if (nuls != 0) kinds |= TEXT_HAS_NUL;
  if ((bytes & kHighBits) != 0) kinds |= TEXT_HAS_HIGH;
  return kinds;
}

// The word loop stops in front of the word holding a break, and the byte loop then finds its exact
// place.
int32_t find_line_break(const char* text, int32_t from, int32_t n) {
  int32_t i = from;
  while (n - i >= 8 && has_line_break(load_word(text + i)) == 0) i += 8;
  while (i < n && text[i] != '\r' && text[i] != '\n') ++i;
  return i;
}

#endif

}  // namespace qor
