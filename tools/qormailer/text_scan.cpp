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
    if (c == 0) has_nul_ = true;
    if (c >= 0x80) ascii_ = false;
    if (c >= 0x80 || c == '\r' || c == 0) needs_encoding_ = true;
    line_run_ = c == '\n' ? 0 : line_run_ + 1;
    if (line_run_ > LONGEST_LINE) needs_encoding_ = true;
    if (!utf8_) continue;
    if (continuation_due_ > 0) {
      // Continuation bytes have 10 as their top bits: C3 makes one due, and A9 settles it.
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

}  // namespace qormailer
