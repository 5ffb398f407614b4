// The line scans of the text writers read eight bytes at a step: a line end or a byte above 127
// is found at every offset inside and across the words, at every start, and the tail shorter
// than a word is scanned too.
#include <gtest/gtest.h>

#include <string>

#include "smtp/content_io.h"

namespace qor::smtp_content {
namespace {

TEST(LineScan, EveryBreakAtEveryOffset) {
  const std::string breaks[] = {"\r", "\n", "\r\n", "\n\r"};
  for (const std::string& brk : breaks) {
    for (int32_t start = 0; start < 9; ++start) {
      for (int32_t at = start; at < 30; ++at) {
        // Bytes that differ from CR and LF only in their high bit must not count.
        std::string text(static_cast<size_t>(at), '\x8D');
        for (int32_t i = 0; i < at; i += 3) text[static_cast<size_t>(i)] = '\x8A';
        text += brk + "rest";
        int32_t pos = start;
        Segment segment = next_segment(text.data(), static_cast<int32_t>(text.size()), &pos);
        ASSERT_EQ(segment.text, text.data() + start) << start << " " << at;
        ASSERT_EQ(segment.length, at - start) << start << " " << at;
        ASSERT_TRUE(segment.broken);
        ASSERT_EQ(pos, at + (brk == "\r\n" ? 2 : 1)) << start << " " << at;
      }
    }
  }
  for (int32_t n = 0; n < 20; ++n) {  // no break at all: the segment runs to the end
    std::string text(static_cast<size_t>(n), 'x');
    int32_t pos = 0;
    Segment segment = next_segment(text.data(), n, &pos);
    EXPECT_EQ(segment.length, n);
    EXPECT_FALSE(segment.broken);
    EXPECT_EQ(pos, n);
  }
}

TEST(LineScan, HighByteAtEveryOffset) {
  for (int32_t n = 0; n < 26; ++n) {
    std::string text(static_cast<size_t>(n), '\x7F');
    EXPECT_TRUE(all_ascii(text.data(), n)) << n;
    for (int32_t at = 0; at < n; ++at) {
      for (char high : {'\x80', '\xFF'}) {
        std::string marked = text;
        marked[static_cast<size_t>(at)] = high;
        EXPECT_FALSE(all_ascii(marked.data(), n)) << n << " " << at;
        EXPECT_TRUE(all_ascii(marked.data(), at)) << n << " " << at;
      }
    }
  }
}

}  // namespace
}  // namespace qor::smtp_content
