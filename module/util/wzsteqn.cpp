// wzsteqn: 1 when two counted texts have the same length and are equal without regard to case,
// else 0. A session with a language descriptor compares through the host's multi-byte-aware
// wzsxeqn; a single-byte session through the case-folding table. Lengths of 0 or less are empty.
#include "frame/services.h"
#include "util/case_fold.h"
#include "util/util.h"

extern "C" int32_t wzsteqn(const char* a, int32_t la, const char* b, int32_t lb) {
  if (la < 0) la = 0;
  if (lb < 0) lb = 0;
  if (la != lb) return 0;
  if (qor::util::session_language() != nullptr) return qor::host::wzsxeqn(a, la, b, lb);
  const uint8_t* table = qor::util::case_fold_table();
  for (int32_t i = 0; i < la; ++i) {
    if (a[i] != b[i] && qor::util::fold(table, a[i]) != qor::util::fold(table, b[i])) return 0;
  }
  return 1;
}
