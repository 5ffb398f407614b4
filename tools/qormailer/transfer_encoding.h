// The transfer encodings of body parts as stages fed in pieces of any size: Base64 in lines of
// 76 characters, and quoted-printable with soft line breaks before column 76 and a blank at
// the end of a line encoded. Each writes to an Output as it goes; finish() ends the text (the
// last Base64 line, the byte held back to see whether a line end follows it).
#pragma once

#include <string>
#include <string_view>

#include "output.h"

namespace qormailer {

class Base64Lines {
 public:
  explicit Base64Lines(Output& out) : out_(out) {}
  void feed(std::string_view bytes);
  void finish();

 private:
  Output& out_;
  std::string carry_;  // fewer bytes than one line takes
};

class QuotedPrintable {
 public:
  explicit QuotedPrintable(Output& out) : out_(out) {}
  void feed(std::string_view bytes);
  void finish();

 private:
  void encode(unsigned char c, bool line_end_follows);
  void put(const char* piece, size_t n);

  Output& out_;
  size_t column_ = 0;
  bool holding_ = false;
  unsigned char held_ = 0;
};

}  // namespace qormailer
