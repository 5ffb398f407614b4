// wzbcup: compares n bytes of two texts without regard to case, through the host's case-folding
// table. 0 when all are equal, else mapped a minus mapped b at the first difference.
#include "util/case_fold.h"
#include "util/util.h"

extern "C" int32_t wzbcup(const char* a, const char* b, int32_t n) {
  if (n <= 0) return 0;
  const uint8_t* table = qor::util::case_fold_table();
  for (int32_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;  // equal bytes need no look-up
    int32_t ma = qor::util::fold(table, a[i]);
    int32_t mb = qor::util::fold(table, b[i]);
    if (ma != mb) return ma - mb;
  }
  return 0;
}
