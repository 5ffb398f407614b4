// The Base64 codec: encode_base64 and decode_base64, with the standard alphabet and "=" padding.
//
// encode_base64 writes plain Base64, or MIME-style lines of 76 characters each ended by a line
// feed, with a line feed after the last group and a NUL that the output length does not count.
// decode_base64 skips blanks, tabs and line ends, skips and remembers any other byte outside the
// alphabet, and stops at the first group that is not four alphabet characters (delivering the
// one or two bytes of a padded last group). Both return 0, or -1 for unusable arguments, an
// output too small (nothing is written then) or, for the decoder, a text that held bad bytes
// (its decoded bytes are delivered all the same).
//
// The encoder hands the groups to the vector kernels first (base64_vector.h: SSSE3 or AVX2 when
// the processor has them) and writes the rest two characters per table look-up: a constant
// table of the 4096 character pairs that 12 input bits encode to, so each group of three bytes
// costs two look-ups.
#include "frame/globals.h"
#include "util/base64_vector.h"
#include "util/util.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotInAlphabet = 255;
constexpr int32_t kLineChars = 76;
constexpr int32_t kGroupsPerLine = kLineChars / 4;  // 19 groups of three bytes make a line

struct PairTable {
  char pairs[4096 * 2];
  constexpr PairTable() : pairs() {
    for (int v = 0; v < 4096; ++v) {
      pairs[2 * v] = kAlphabet[v >> 6];
      pairs[2 * v + 1] = kAlphabet[v & 63];
    }
  }
};

struct DecodeTable {
  uint8_t values[256];
  constexpr DecodeTable() : values() {
    for (int c = 0; c < 256; ++c) values[c] = kNotInAlphabet;
    for (int i = 0; i < 64; ++i) values[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
};

constexpr PairTable kPairs{};
constexpr DecodeTable kDecode{};

inline void put_pair(char* out, uint32_t twelve_bits) {
  qor::copy_bytes(out, &kPairs.pairs[2 * twelve_bits], 2);
}

// Encodes `groups` complete groups of three bytes into 4 * groups characters; the vector
// kernels may load up to `readable_end`.
inline void encode_groups(const unsigned char* in, int64_t groups, const unsigned char* readable_end,
                          char* out) {
  const int64_t vectored = groups >= 4 ? qor::encode_groups_vector(in, groups, readable_end, out) : 0;
  in += 3 * vectored;
  out += 4 * vectored;
  groups -= vectored;
  for (; groups >= 2; groups -= 2, in += 6, out += 8) {
    const uint32_t first = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    const uint32_t second = (uint32_t{in[3]} << 16) | (uint32_t{in[4]} << 8) | in[5];
    put_pair(out, first >> 12);
    put_pair(out + 2, first & 0xFFF);
    put_pair(out + 4, second >> 12);
    put_pair(out + 6, second & 0xFFF);
  }
  if (groups == 1) {
    const uint32_t only = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    put_pair(out, only >> 12);
    put_pair(out + 2, only & 0xFFF);
  }
}

// The last one or two bytes: two characters and "==", or three characters and "=".
inline char* encode_remainder(const unsigned char* in, int32_t left, char* out) {
  if (left == 1) {
    out[0] = kAlphabet[in[0] >> 2];
    out[1] = kAlphabet[(in[0] & 0x03) << 4];
    out[2] = '=';
    out[3] = '=';
    return out + 4;
  }
  if (left == 2) {
    out[0] = kAlphabet[in[0] >> 2];
    out[1] = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
    out[2] = kAlphabet[(in[1] & 0x0F) << 2];
    out[3] = '=';
    return out + 4;
  }
  return out;
}

}  // namespace

extern "C" int32_t encode_base64(const unsigned char* data, int32_t n, char* output,
                                 int32_t output_size, int32_t* output_len, int32_t lines) {
  if (data == nullptr || output == nullptr || output_len == nullptr || n < 0) return -1;
  const int64_t chars = 4 * ((int64_t{n} + 2) / 3);
  const int64_t needed = lines != 0 ? chars + chars / kLineChars + 2 : chars;
  if (needed > output_size) return -1;

  const int64_t groups = n / 3;
  const int32_t left = n % 3;
  char* out = output;
  const unsigned char* end = data + n;
  if (lines == 0) {
    encode_groups(data, groups, end, out);
    out = encode_remainder(data + 3 * groups, left, out + 4 * groups);
  } else {
    const unsigned char* in = data;
    for (int64_t done = 0; done < groups;) {
      const int64_t take = groups - done < kGroupsPerLine ? groups - done : kGroupsPerLine;
      encode_groups(in, take, end, out);
      in += 3 * take;
      out += 4 * take;
      done += take;
      if (take == kGroupsPerLine) *out++ = '\n';  // a full line of 76 characters
    }
    out = encode_remainder(in, left, out);
    *out++ = '\n';
    *out = '\0';
  }
  *output_len = static_cast<int32_t>(out - output);
  return 0;
}

namespace {

// What the search for one significant character of a group found.
constexpr int32_t kPad = -1;
constexpr int32_t kEnd = -2;

}  // namespace

extern "C" int32_t decode_base64(const char* text, int32_t n, unsigned char* output,
                                 int32_t output_size, int32_t* output_len) {
  if (text == nullptr || output == nullptr || output_len == nullptr || n < 0) return -1;
  const int64_t needed = (int64_t{n} / 4) * 3 + 4;
  if (needed > output_size) return -1;

  bool bad = false;
  int32_t pos = 0;
  unsigned char* out = output;
  for (;;) {
    int32_t found[4];
    for (int32_t k = 0; k < 4; ++k) {
      found[k] = kEnd;
      while (pos < n) {
        const uint8_t c = static_cast<uint8_t>(text[pos++]);
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        if (c == '=') {
          found[k] = kPad;
          break;
        }
        if (kDecode.values[c] == kNotInAlphabet) {
          bad = true;
          continue;
        }
        found[k] = kDecode.values[c];
        break;
      }
    }
    const bool a0 = found[0] >= 0, a1 = found[1] >= 0, a2 = found[2] >= 0, a3 = found[3] >= 0;
    if (a0 && a1 && a2 && a3) {
      const uint32_t v = (uint32_t(found[0]) << 18) | (uint32_t(found[1]) << 12) |
                         (uint32_t(found[2]) << 6) | uint32_t(found[3]);
      *out++ = static_cast<unsigned char>(v >> 16);
      *out++ = static_cast<unsigned char>(v >> 8);
      *out++ = static_cast<unsigned char>(v);
      continue;
    }
    // The group that ends the text: a padded last group, or nothing.
    if (a0 && a1 && a2 && found[3] == kPad) {
      const uint32_t v = (uint32_t(found[0]) << 18) | (uint32_t(found[1]) << 12) |
                         (uint32_t(found[2]) << 6);
      *out++ = static_cast<unsigned char>(v >> 16);
      *out++ = static_cast<unsigned char>(v >> 8);
    } else if (a0 && a1 && found[2] == kPad && found[3] == kPad) {
      *out++ = static_cast<unsigned char>(((uint32_t(found[0]) << 18) | (uint32_t(found[1]) << 12)) >> 16);
    }
    break;
  }
  *output_len = static_cast<int32_t>(out - output);
  return bad ? -1 : 0;
}
