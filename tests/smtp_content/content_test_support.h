// What the message-text tests share besides their fixtures: the fixed clock every test writes
// its Date line with, and the decoding of base64 text read back from the wire.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qor/clock.h"
#include "util/util.h"

namespace qor::test {

// 7 March 2011, 14:03:09, five hours west of GMT.
inline kit::FixedClock reference_clock() {
  kit::FixedClock clock;
  clock.year = 2011;
  clock.month = 3;
  clock.day = 7;
  clock.hour = 14;
  clock.minute = 3;
  clock.seconds = 9;
  clock.gmt_offset = -5 * 3600;
  return clock;
}

// The bytes of a base64 text; the decoder's result goes to *status when asked for.
inline std::string base64_decoded(const std::string& text, int32_t* status = nullptr) {
  std::string out(text.size() + 4, '\0');
  int32_t out_len = 0;
  int32_t rc = decode_base64(text.data(), static_cast<int32_t>(text.size()),
                             reinterpret_cast<unsigned char*>(out.data()),
                             static_cast<int32_t>(out.size()), &out_len);
  if (status != nullptr) *status = rc;
  out.resize(static_cast<size_t>(out_len));
  return out;
}

// The base64 wire lines of a part, joined and decoded.
inline std::string base64_decoded(const std::vector<std::string>& lines,
                                  int32_t* status = nullptr) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return base64_decoded(text, status);
}

}  // namespace qor::test
