// The vector Base64 kernels: at every level the processor offers, the characters of each group
// are the alphabet's (checked against a plain reference encoder), nothing is written past the
// groups reported done, and the loads stay inside the input (each input is a heap block of its
// exact size, so the sanitizer build sees any load past it).
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/base64_vector.h"
#include "util/cpu_features.h"

namespace {

using qor::VectorLevel;

std::string reference(const unsigned char* in, int64_t groups) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (int64_t g = 0; g < groups; ++g, in += 3) {
    uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  return out;
}

TEST(Base64Vector, EveryOfferedLevelWritesTheAlphabetsCharacters) {
  std::mt19937 random(1309);
  std::vector<VectorLevel> levels = {VectorLevel::scalar};
  if (qor::vector_level() >= VectorLevel::ssse3) levels.push_back(VectorLevel::ssse3);
  if (qor::vector_level() >= VectorLevel::avx2) levels.push_back(VectorLevel::avx2);
  for (size_t n = 0; n <= 400; ++n) {
    std::vector<unsigned char> input(n);
    for (unsigned char& c : input) c = static_cast<unsigned char>(random());
    // Every index 0 to 63 shows up: the ranges of the alphabet meet at 25/26, 51/52 and 61/62.
    for (size_t i = 0; i + 2 < n && i < 96; i += 3) {
      uint32_t v = (i / 3 * 4) % 64;
      uint32_t packed = (v << 18) | (((v + 1) % 64) << 12) | (((v + 2) % 64) << 6) | ((v + 3) % 64);
      input[i] = static_cast<unsigned char>(packed >> 16);
      input[i + 1] = static_cast<unsigned char>(packed >> 8);
      input[i + 2] = static_cast<unsigned char>(packed);
    }
    const int64_t groups = static_cast<int64_t>(n / 3);
    for (VectorLevel level : levels) {
      std::string out(static_cast<size_t>(4 * groups + 8), '#');
      int64_t done = qor::encode_groups_with(level, input.data(), groups, input.data() + n,
                                             out.data());
      ASSERT_GE(done, 0);
      ASSERT_LE(done, groups);
      if (level == VectorLevel::scalar) {
        ASSERT_EQ(done, 0);
      } else if (n >= 64) {
        ASSERT_GT(done, 0) << n;
      }
      ASSERT_EQ(out.substr(0, static_cast<size_t>(4 * done)), reference(input.data(), done))
          << n << " bytes, level " << static_cast<int>(level);
      ASSERT_EQ(out.find_first_not_of('#', static_cast<size_t>(4 * done)), std::string::npos)
          << "written past the groups done: " << n << " bytes";
    }
  }
}

}  // namespace
