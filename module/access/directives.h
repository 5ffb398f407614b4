// Inside the access layer: the in-line directives written to an open file, performed by write.
#pragma once

#include "access/records.h"
#include "access/tables.h"

namespace qor {

// Performs an action directive (!EM_NEWMSG!, !EM_SEND!, !EM_ABORT!).
Status yyeactcmd(EmailFile* file, const KeywordRow* row);
// Stores the value of a data directive in the file's command bag.
Status yyedatcmd(EmailFile* file, const char* value, int32_t value_len, const KeywordRow* row);
// Whether the host option EMAILNODIRECTIVES makes every record a body line.
bool directives_turned_off();

}  // namespace qor
