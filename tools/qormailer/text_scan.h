// What a scan of some bytes found out, fed in pieces of any size: whether they hold a NUL, are
// all ASCII, are well-formed UTF-8 (the same rules as is_utf8, a sequence may straddle two
// pieces), and whether they need a transfer encoding to travel as 7bit lines (a byte above 127,
// a CR, a NUL, or a line longer than 998 bytes), and which Unicode byte order mark they begin
// with, if any.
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
  // "utf-32" or "utf-16" when the bytes begin with the byte order mark of either (in either byte
  // order; the charset names of RFC 2781 and the IANA registry, which read the order from the
  // mark), else nullptr.
  const char* byte_order_mark_charset() const;

 private:
  bool has_nul_ = false;
  bool ascii_ = true;
  bool utf8_ = true;
  bool needs_encoding_ = false;
  int continuation_due_ = 0;  // continuation bytes the last sequence still needs
  size_t line_run_ = 0;       // bytes since the last line feed
  unsigned char head_[4] = {};  // the first bytes, as many as head_seen_ says
  size_t head_seen_ = 0;
};

}  // namespace qormailer
