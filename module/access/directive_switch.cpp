// directives_turned_off: the host option EMAILNODIRECTIVES, which makes every record a body line.
// A program that writes text from outside (a file it did not write, a pipe) sets it so that no
// line of that text can name recipients or attach files. Unset, empty, NO, N, OFF, FALSE or 0
// (any case) leaves directives on; any other value turns them off, so a value mistyped on the
// way to turning them off never leaves them on.
#include "access/directives.h"
#include "frame/services.h"
#include "util/util.h"

namespace qor {

namespace {

constexpr char OPTION[] = "EMAILNODIRECTIVES";
constexpr int32_t VALUE_ROOM = 1024;
constexpr const char* OFF_WORDS[] = {"NO", "N", "OFF", "FALSE", "0"};

}  // namespace

bool directives_turned_off() {
  char value[VALUE_ROOM];
  char* text = value;
  int32_t length = VALUE_ROOM;
  Status status = host::yyrcgef(OPTION, sizeof OPTION - 1, 0, 0, 0, &text, &length, 0, 0);
  if (status != 0 || length <= 0 || length > VALUE_ROOM) return false;
  for (const char* word : OFF_WORDS) {
    if (wzstlen(word) == length && wzbcup(text, word, length) == 0) return false;
  }
  return true;
}

}  // namespace qor
