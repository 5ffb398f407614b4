// The streaming scan of text properties.
#include "text_scan.h"

namespace qormailer {

namespace {

// Updates all text properties in one pass, byte by byte, carrying the line length and the
// unfinished UTF-8 sequence between calls. A property that has flipped never flips back.
constexpr size_t LONGEST_LINE = 998;

}  // namespace

void TextScan::feed(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (head_seen_ < sizeof head_) head_[head_seen_++] = c;
    if (c == 0) has_nul_ = true;
    if (c >= 0x80) ascii_ = false;
    if (c >= 0x80 || c == '\r' || c == 0) needs_encoding_ = true;
    line_run_ = c == '\n' ? 0 : line_run_ + 1;
    if (line_run_ > LONGEST_LINE) needs_encoding_ = true;
    if (!utf8_) continue;
    if (continuation_due_ > 0) {
      if ((c >> 6) != 2) utf8_ = false;
      --continuation_due_;
    } else if (c >= 0xC2 && c <= 0xDF) {
      continuation_due_ = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      continuation_due_ = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      continuation_due_ = 3;
    } else if (c >= 0x80) {
      utf8_ = false;
    }
  }
}

const char* TextScan::byte_order_mark_charset() const {
  auto begins = [this](const unsigned char* mark, size_t length) {
    if (head_seen_ < length) return false;
    for (size_t i = 0; i < length; ++i) {
      if (head_[i] != mark[i]) return false;
    }
    return true;
  };
  static constexpr unsigned char kUtf32Little[] = {0xFF, 0xFE, 0x00, 0x00};
  static constexpr unsigned char kUtf32Big[] = {0x00, 0x00, 0xFE, 0xFF};
  static constexpr unsigned char kUtf16Little[] = {0xFF, 0xFE};
  static constexpr unsigned char kUtf16Big[] = {0xFE, 0xFF};
  // The UTF-32 little-endian mark begins with the UTF-16 one, so it is looked for first.
  if (begins(kUtf32Little, 4) || begins(kUtf32Big, 4)) return "utf-32";
  if (begins(kUtf16Little, 2) || begins(kUtf16Big, 2)) return "utf-16";
  return nullptr;
}

}  // namespace qormailer
