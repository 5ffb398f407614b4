// Refusals of message texts that would reach the wire inside a header line: a subject sent
// without encoded words, the content type, and the content type and shown name of every
// attachment. A control character there could end a header line early and change what the
// server reads; a text too long for one line could not be sent at all. Both are refused with
// RC_BADVALUE, the field named in the message inserts, before anything is sent.
#pragma once

#include "access/records.h"

namespace qor {

// Checks the texts of the message. The subject is checked as a plain text when the header
// lines carry no charset name (`charset_len` 0), so call this once the output encoding is
// resolved; the resolution does.
Status smtp_check_content(MessageBuffer* buffer);

}  // namespace qor
