// Write of one record to an open EMAIL file (slot 19). A record that begins, after blanks, with
// "!EM_", a directive name and a closing "!" is an in-line directive and is performed; any other
// record is a body line and goes to the message buffer whole and unchanged. With the host option
// EMAILNODIRECTIVES set, every record is a body line (directive_switch.cpp).
#include "access/directives.h"
#include "access/operations.h"
#include "access/tables.h"
#include "mail/vxemail.h"

namespace qor {

namespace {

bool letter_is(char c, char upper) { return c == upper || c == upper - 'A' + 'a'; }

// The directive row a record names, with the value after the closing "!", or null.
const KeywordRow* find_directive(const char* record, int32_t length, const char** value,
                                 int32_t* value_len) {
  int32_t start = 0;
  while (start < length && record[start] == ' ') ++start;
  const char* name = record + start;
  int32_t rest = length - start;
  if (rest < 4 || name[0] != '!' || !letter_is(name[1], 'E') || !letter_is(name[2], 'M') ||
      name[3] != '_') {
    return nullptr;
  }
  for (int32_t i = 4; i < rest; ++i) {
    if (name[i] == ' ') return nullptr;
    if (name[i] != '!') continue;
    const KeywordRow* row = yyechkcmd(name, i);
    if (row == nullptr) return nullptr;
    *value = name + i + 1;
    *value_len = rest - i - 1;
    return row;
  }
  return nullptr;
}

}  // namespace

Status yxewrite(EmailFile* file, const char* record, int32_t length, int32_t) {
  if (file == nullptr || length < 0 || (record == nullptr && length > 0)) return RC_BADARG;
  if ((file->recfm & RECFM_RECORD_MODE) != 0 && length == 0) return 0;
  const char* value = nullptr;
  int32_t value_len = 0;
  const KeywordRow* row = find_directive(record, length, &value, &value_len);
  if (row != nullptr && directives_turned_off()) row = nullptr;
  if (row != nullptr && row->kind == KIND_ACTION) return yyeactcmd(file, row);
  if (row != nullptr && row->kind == KIND_DATA) return yyedatcmd(file, value, value_len, row);
  return vxewrite(file, record, length);
}

}  // namespace qor
