// Decimal fields through wzbbtol: the bytes used stay within the field, and a field read as a
// number holds exactly that number (blanks and a sign allowed where the rules allow them,
// anything that does not fit refused), checked against a plain reading of the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/status.h"
#include "fuzz_host.h"
#include "util/util.h"

namespace {

using qor::fuzz::check;

constexpr char DIGITS[] = " -+0123456789";

// The number the used bytes spell: blanks dropped, at most one leading sign, then digits.
bool plain_value(const std::string& text, bool signed_field, int64_t* value) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact += c;
  }
  bool negative = false;
  size_t i = 0;
  if (i < compact.size() && (compact[i] == '-' || compact[i] == '+')) {
    if (!signed_field) return false;
    negative = compact[i] == '-';
    ++i;
  }
  if (i == compact.size()) return false;
  int64_t magnitude = 0;
  for (; i < compact.size(); ++i) {
    if (compact[i] < '0' || compact[i] > '9') return false;
    magnitude = magnitude * 10 + (compact[i] - '0');
    if (magnitude > 0xFFFFFFFFll) return false;
  }
  *value = negative ? -magnitude : magnitude;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const int32_t signs = data[0] & 1;
  qor::fuzz::FuzzHost host;
  int32_t used = -1;
  int32_t value = -1;
  qor::Status status = wzbbtol(text.data(), static_cast<int32_t>(text.size()), signs, &used,
                               &value, DIGITS);
  check(used >= 0 && static_cast<size_t>(used) <= text.size(), "the bytes used lie in the field");
  if (status == qor::RC_OK) {
    int64_t expected = 0;
    check(plain_value(text.substr(0, static_cast<size_t>(used)), signs != 0, &expected),
          "a field read as a number spells one");
    if (signs != 0) {
      check(expected >= INT32_MIN && expected <= INT32_MAX, "a signed value fits 32 bits");
      check(value == static_cast<int32_t>(expected), "the signed value is the number");
    } else {
      check(expected >= 0 && expected <= 0xFFFFFFFFll, "an unsigned value fits 32 bits");
      check(static_cast<uint32_t>(value) == static_cast<uint32_t>(expected),
            "the unsigned value is the number");
    }
  }
  return 0;
}
