// The text scans: what a text holds and where its first line break lies, with the telling byte
// at every position around the 8- and 16-byte steps of the scans.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "util/text_scan.h"

namespace {

using namespace qor;

TEST(TextScan, EveryTellingByteAtEveryPosition) {
  struct Case {
    char byte;
    int32_t kinds;
  };
  const Case cases[] = {
      {'\r', TEXT_HAS_BREAK}, {'\n', TEXT_HAS_BREAK}, {'\0', TEXT_HAS_NUL},
      {'\x80', TEXT_HAS_HIGH}, {'\xFF', TEXT_HAS_HIGH}, {'\x7F', 0}, {'\x0B', 0}, {'\x0E', 0},
  };
  for (int32_t n = 0; n <= 40; ++n) {
    const std::string plain(static_cast<size_t>(n), 'x');
    EXPECT_EQ(classify_text(plain.data(), n), 0) << n;
    EXPECT_EQ(find_line_break(plain.data(), 0, n), n) << n;
    for (int32_t at = 0; at < n; ++at) {
      for (const Case& c : cases) {
        std::string text = plain;
        text[static_cast<size_t>(at)] = c.byte;
        ASSERT_EQ(classify_text(text.data(), n), c.kinds) << n << " " << at << " " << int(c.byte);
        const int32_t expected_break = c.kinds == TEXT_HAS_BREAK ? at : n;
        ASSERT_EQ(find_line_break(text.data(), 0, n), expected_break) << n << " " << at;
        // A scan that starts past the break does not see it.
        ASSERT_EQ(find_line_break(text.data(), at + 1, n), n) << n << " " << at;
      }
    }
  }
  const std::string all("a\rb\0c\xE9", 6);
  EXPECT_EQ(classify_text(all.data(), 6), TEXT_HAS_BREAK | TEXT_HAS_NUL | TEXT_HAS_HIGH);
}

}  // namespace
