// The Base64 codec: the standard vectors, the MIME line layout and its sizing rule, refusals
// that write nothing, the decoder's handling of blanks, bad bytes and the last group, and a
// round trip over every length around the line and group boundaries.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/util.h"

namespace {

std::string encode(const std::string& data, int32_t lines, int32_t* status = nullptr) {
  std::string out(4 * (data.size() / 3 + 1) + data.size() / 50 + 16, '#');
  int32_t length = -1;
  int32_t rc = encode_base64(reinterpret_cast<const unsigned char*>(data.data()),
                             static_cast<int32_t>(data.size()), out.data(),
                             static_cast<int32_t>(out.size()), &length, lines);
  if (status != nullptr) *status = rc;
  if (rc != 0) return "<refused>";
  EXPECT_EQ(out[length], lines != 0 ? '\0' : '#');  // lines add a NUL, plain output nothing
  return out.substr(0, length);
}

int32_t needed_size(int32_t n, bool lines) {
  int32_t chars = 4 * ((n + 2) / 3);
  return lines ? chars + chars / 76 + 2 : chars;
}

struct Decoded {
  int32_t status;
  std::string bytes;
};

Decoded decode(const std::string& text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 4, 0xEE);
  int32_t length = -1;
  int32_t rc = decode_base64(text.data(), static_cast<int32_t>(text.size()), out.data(),
                             static_cast<int32_t>(out.size()), &length);
  return {rc, std::string(reinterpret_cast<char*>(out.data()), length < 0 ? 0 : length)};
}

TEST(Base64Encode, StandardVectorsPlainAndInLines) {
  struct Case {
    const char* data;
    const char* plain;
  } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}, {"\xFF\xFE\xFD", "//79"}};
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.data, 0), c.plain);
    EXPECT_EQ(encode(c.data, 1), std::string(c.plain) + "\n");
  }
}

TEST(Base64Encode, LineLayoutAroundTheLineBoundary) {
  const std::string a76(76, 'A');
  struct Case {
    size_t n;
    std::string expected;
  } cases[] = {
      {56, std::string(72, 'A') + "AAA=\n"},  // 19 groups less one byte: still one line
      {57, a76 + "\n\n"},                     // a full line, then the final line feed
      {58, a76 + "\nAA==\n"},
      {114, a76 + "\n" + a76 + "\n\n"},
      {117, a76 + "\n" + a76 + "\nAAAA\n"},
  };
  for (const Case& c : cases) {
    std::string out = encode(std::string(c.n, '\0'), 1);
    EXPECT_EQ(out, c.expected) << c.n << " bytes";
    EXPECT_LE(static_cast<int32_t>(out.size()) + 1, needed_size(static_cast<int32_t>(c.n), true));
  }
  EXPECT_EQ(encode(std::string(57, '\0'), 1).size(), 78u);
}

TEST(Base64Encode, RefusesWithoutWriting) {
  const unsigned char data[58] = {};
  char out[128];
  for (int32_t lines : {0, 1}) {
    for (int32_t n : {0, 1, 3, 57, 58}) {
      const int32_t need = needed_size(n, lines != 0);
      std::memset(out, '#', sizeof out);
      int32_t length = 12345;
      EXPECT_EQ(encode_base64(data, n, out, need - 1, &length, lines), -1) << n;
      EXPECT_EQ(length, 12345);
      EXPECT_EQ(out[0], '#');
      EXPECT_EQ(encode_base64(data, n, out, need, &length, lines), 0) << n;
    }
    int32_t length = 0;
    EXPECT_EQ(encode_base64(nullptr, 0, out, 100, &length, lines), -1);
    EXPECT_EQ(encode_base64(data, 3, nullptr, 100, &length, lines), -1);
    EXPECT_EQ(encode_base64(data, 3, out, 100, nullptr, lines), -1);
    EXPECT_EQ(encode_base64(data, -1, out, 100, &length, lines), -1);
  }
  // A size whose needed output does not fit 32 bits is refused, not wrapped.
  int32_t length = 0;
  EXPECT_EQ(encode_base64(data, 0x7FFFFFFF, out, 0x7FFFFFFF, &length, 0), -1);
}

TEST(Base64Decode, BlanksBadBytesAndTheLastGroup) {
  struct Case {
    const char* text;
    int32_t status;
    const char* bytes;
  } cases[] = {
      {"YWJj", 0, "abc"},
      {"YW Jj", 0, "abc"},
      {"YW\r\nJj\t", 0, "abc"},
      {"YW*Jj", -1, "abc"},
      {"YQ==", 0, "a"},
      {"YWI=", 0, "ab"},
      {"YQ", 0, ""},
      {"YWJjYQ==YWJj", 0, "abca"},
      {"YWJjYQ", 0, "abc"},
      {"=YWJ", 0, ""},
      {"Y=Jj", 0, ""},
      {"YQ=j", 0, ""},  // a pad followed by a letter
      {"YWJj*YWI=", -1, "abcab"},
      {"", 0, ""},
      {"====", 0, ""},
      {"YQ==*", 0, "a"},  // text after the last group is not read
      {"Zm9v\nYmFy\n", 0, "foobar"},
  };
  for (const Case& c : cases) {
    Decoded d = decode(c.text);
    EXPECT_EQ(d.status, c.status) << c.text;
    EXPECT_EQ(d.bytes, c.bytes) << c.text;
  }
}

TEST(Base64Decode, RefusesUnusableArguments) {
  unsigned char out[16];
  int32_t length = 777;
  EXPECT_EQ(decode_base64("YWJjYWJj", 8, out, 9, &length), -1);  // needs (8/4)*3+4 = 10
  EXPECT_EQ(length, 777);
  EXPECT_EQ(decode_base64("YWJjYWJj", 8, out, 10, &length), 0);
  EXPECT_EQ(length, 6);
  EXPECT_EQ(decode_base64(nullptr, 0, out, 16, &length), -1);
  EXPECT_EQ(decode_base64("YWJj", 4, nullptr, 16, &length), -1);
  EXPECT_EQ(decode_base64("YWJj", 4, out, 16, nullptr), -1);
}

TEST(Base64, RoundTripAcrossGroupAndLineBoundaries) {
  std::mt19937 random(20240611);
  std::string data(400, '\0');
  for (char& c : data) c = static_cast<char>(random());
  for (size_t n = 0; n <= data.size(); ++n) {
    const std::string piece = data.substr(0, n);
    for (int32_t lines : {0, 1}) {
      std::string text = encode(piece, lines);
      // The sizing rule is exact without lines and an upper bound with them (it counts a line
      // feed for a full last line that only the final line feed ends).
      const int32_t written = static_cast<int32_t>(text.size()) + (lines ? 1 : 0);
      if (lines) {
        ASSERT_LE(written, needed_size(static_cast<int32_t>(n), true)) << n << " bytes";
      } else {
        ASSERT_EQ(written, needed_size(static_cast<int32_t>(n), false)) << n << " bytes";
      }
      if (lines) {
        size_t start = 0;
        for (size_t eol = text.find('\n'); eol != std::string::npos; eol = text.find('\n', start)) {
          ASSERT_LE(eol - start, 76u);
          if (eol + 1 < text.size()) {
            ASSERT_EQ(eol - start, 76u) << "only the last line may be short";
          }
          start = eol + 1;
        }
      }
      Decoded d = decode(text);
      ASSERT_EQ(d.status, 0);
      ASSERT_EQ(d.bytes, piece) << n << " bytes, lines " << lines;
    }
  }
}

}  // namespace
