// wzstcmn: ordered comparison of two counted texts without regard to case, the shorter taken as
// padded with blanks. 0 when equal, else +i or -i with i the 1-based position of the first
// difference, plus when a is the greater there. A session with a language descriptor compares
// through the host's multi-byte-aware wzsxcmn (which alone reads `extra`).
#include "frame/services.h"
#include "util/case_fold.h"
#include "util/util.h"

extern "C" int32_t wzstcmn(const char* a, int32_t la, const char* b, int32_t lb, int32_t extra) {
  if (qor::util::session_language() != nullptr) return qor::host::wzsxcmn(a, la, b, lb, extra);
  if (la < 0) la = 0;
  if (lb < 0) lb = 0;
  const uint8_t* table = qor::util::case_fold_table();
  const int32_t common = la < lb ? la : lb;
  for (int32_t i = 0; i < common; ++i) {
    uint8_t ma = qor::util::fold(table, a[i]);
    uint8_t mb = qor::util::fold(table, b[i]);
    if (ma != mb) return ma > mb ? i + 1 : -(i + 1);
  }
  if (la == lb) return 0;
  // The rest of the longer text against the blanks that pad the shorter one.
  const bool a_longer = la > lb;
  const char* rest = a_longer ? a : b;
  const int32_t longer = a_longer ? la : lb;
  for (int32_t i = common; i < longer; ++i) {
    uint8_t m = qor::util::fold(table, rest[i]);
    if (m == ' ') continue;
    bool rest_greater = m > ' ';
    return rest_greater == a_longer ? i + 1 : -(i + 1);
  }
  return 0;
}
