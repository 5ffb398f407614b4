// What a scan of some bytes found out, fed in pieces of any size: whether they hold a NUL, are
// all ASCII, are well-formed UTF-8 (the same rules as is_utf8, a sequence may straddle two
// pieces), and whether they need a transfer encoding to travel as 7bit lines (a byte above 127,
// a CR, a NUL, or a line longer than 998 bytes).
#pragma once

#include <cstddef>
#include <string_view>

namespace qormailer {

class TextScan {
 public:
  void feed(std::string_view bytes);

  bool has_nul() const { return has_nul_; }
  bool is_ascii() const { return ascii_; }
  bool is_utf8() const { return utf8_ && continuation_due_ == 0; }
  bool needs_transfer_encoding() const { return needs_encoding_; }

 private:
  bool has_nul_ = false;
  bool ascii_ = true;
  bool utf8_ = true;
  bool needs_encoding_ = false;
  int continuation_due_ = 0;  // continuation bytes the last sequence still needs
  size_t line_run_ = 0;       // bytes since the last line feed
};

}  // namespace qormailer
