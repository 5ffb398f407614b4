// The vector Base64 kernels. Each step spreads three input bytes over a 32-bit lane (a byte
// shuffle), cuts the lane's four 6-bit indexes out with one multiply-high and one multiply-low
// of 16-bit halves, and turns the indexes into characters by adding an offset per range of the
// alphabet (A-Z, a-z, 0-9, "+", "/"), looked up with one more byte shuffle. The functions carry
// their own target attribute, so the rest of the module stays free of these instructions.
#include "util/base64_vector.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qor {

#if defined(__i386__) || defined(__x86_64__)

namespace {

// The offsets added to an index, by the range number the index falls into: 13 for 0-25
// ("A" + index), 0 for 26-51, 1 to 10 for 52-61, 11 for 62 and 12 for 63.
#define QOR_BASE64_OFFSETS                                                                       \
  'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,       \
      '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0

// Bytes a b c of a group to b a c b in its lane, for each of the four groups of 12 bytes.
#define QOR_BASE64_SPREAD 1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10

__attribute__((target("ssse3"))) int64_t encode_ssse3(const unsigned char* in, int64_t groups,
                                                      const unsigned char* end, char* out) {
  const __m128i spread = _mm_setr_epi8(QOR_BASE64_SPREAD);
  const __m128i offsets = _mm_setr_epi8(QOR_BASE64_OFFSETS);
  int64_t done = 0;
  for (; groups - done >= 4 && end - in >= 16; done += 4, in += 12, out += 16) {
    __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), spread);
    __m128i hi = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0FC0FC00)),
                                 _mm_set1_epi32(0x04000040));
    __m128i lo = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003F03F0)),
                                 _mm_set1_epi32(0x01000010));
    __m128i index = _mm_or_si128(hi, lo);
    __m128i range = _mm_subs_epu8(index, _mm_set1_epi8(51));
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), index),
                                              _mm_set1_epi8(13)));
    __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), index);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chars);
  }
  return done;
}

__attribute__((target("avx2"))) int64_t encode_avx2(const unsigned char* in, int64_t groups,
                                                    const unsigned char* end, char* out) {
  const __m256i spread = _mm256_setr_epi8(QOR_BASE64_SPREAD, QOR_BASE64_SPREAD);
  const __m256i offsets = _mm256_setr_epi8(QOR_BASE64_OFFSETS, QOR_BASE64_OFFSETS);
  int64_t done = 0;
  // Each half of the register takes 12 bytes from its own load: the second starts at in + 12.
  for (; groups - done >= 8 && end - in >= 28; done += 8, in += 24, out += 32) {
    __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)), 1);
    v = _mm256_shuffle_epi8(v, spread);
    __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0FC0FC00)),
                                    _mm256_set1_epi32(0x04000040));
    __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003F03F0)),
                                    _mm256_set1_epi32(0x01000010));
    __m256i index = _mm256_or_si256(hi, lo);
    __m256i range = _mm256_subs_epu8(index, _mm256_set1_epi8(51));
    range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), index),
                                                    _mm256_set1_epi8(13)));
    __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), index);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  // The upper halves of the YMM registers are cleared before any SSE code runs again (here
  // and in the caller): left dirty, they make every later SSE instruction pay for a merge.
  _mm256_zeroupper();
  // What is left of four groups or more goes in steps of 12 bytes.
  return done + encode_ssse3(in, groups - done, end, out);
}

#undef QOR_BASE64_SPREAD
#undef QOR_BASE64_OFFSETS

}  // namespace

int64_t encode_groups_with(VectorLevel level, const unsigned char* in, int64_t groups,
                           const unsigned char* readable_end, char* out) {
  switch (level) {
    case VectorLevel::avx2:
      return encode_avx2(in, groups, readable_end, out);
    case VectorLevel::ssse3:
      return encode_ssse3(in, groups, readable_end, out);
    case VectorLevel::scalar:
      break;
  }
  return 0;
}

#else

int64_t encode_groups_with(VectorLevel, const unsigned char*, int64_t, const unsigned char*, char*) {
  return 0;
}

#endif

}  // namespace qor
