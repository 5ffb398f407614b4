// wzbbtol: converts a decimal field to a 32-bit number.
//
// The digit table names the blank (position 0), the minus and plus signs (1, 2) and the digits
// 0 to 9 (3 to 12). Leading blanks are skipped; a sign is taken only when signs are allowed,
// followed by optional blanks; digits are taken up to the first other character, which is left
// for the caller. Returns 0, RC_NOTNUM (no digits), RC_NUMSIGN (a sign without digits, or a sign
// where none is allowed) or RC_NUMRANGE (out of range); *used counts the bytes consumed.
// Signed fields range from -2147483648 to 2147483647, unsigned ones from 0 to 4294967295.
#include "util/util.h"

namespace {

constexpr char kDefaultDigits[] = " -+0123456789";

int32_t digit_value(const char* digits, char c) {
  for (int32_t d = 0; d < 10; ++d) {
    if (digits[3 + d] == c) return d;
  }
  return -1;
}

// The range test on the value accumulated so far, before digit d is added.
bool fits(uint32_t value, int32_t d, bool signs_allowed, bool negative) {
  if (signs_allowed &&
      !(value < 214748364u || (value == 214748364u && d <= (negative ? 8 : 7)))) {
    return false;
  }
  return value < 429496729u || (value == 429496729u && d <= (negative ? 6 : 5));
}

}  // namespace

extern "C" qor::Status wzbbtol(const char* text, int32_t n, int32_t signs_allowed, int32_t* used,
                               int32_t* value, const char* digits) {
  if (digits == nullptr) digits = kDefaultDigits;
  const int32_t length = (text == nullptr || n < 0) ? 0 : n;
  qor::Status status = qor::RC_NOTNUM;
  int32_t pos = 0;
  *value = 0;

  while (pos < length && text[pos] == digits[0]) ++pos;
  if (pos == length) {
    *used = length;
    return status;
  }

  bool negative = false;
  if (text[pos] == digits[1] || text[pos] == digits[2]) {
    status = qor::RC_NUMSIGN;
    if (!signs_allowed) {
      *used = pos;
      return status;
    }
    negative = text[pos] == digits[1];
    ++pos;
    while (pos < length && text[pos] == digits[0]) ++pos;
    if (pos == length) {
      *used = length;
      return status;
    }
  }

  uint32_t accumulated = 0;
  for (; pos < length; ++pos) {
    const int32_t d = digit_value(digits, text[pos]);
    if (d < 0) break;
    if (!fits(accumulated, d, signs_allowed != 0, negative)) {
      for (int32_t rest = pos + 1; rest < length; ++rest) {
        if (digit_value(digits, text[rest]) < 0) {
          *used = pos + 1;
          return qor::RC_NOTNUM;
        }
      }
      *used = length;
      return qor::RC_NUMRANGE;
    }
    accumulated = accumulated * 10u + static_cast<uint32_t>(d);
    status = qor::RC_OK;
  }
  *value = static_cast<int32_t>(negative ? 0u - accumulated : accumulated);
  *used = pos;
  return status;
}
