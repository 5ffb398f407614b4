// The name parameters of an attachment's part: `name` of Content-Type and `filename` of
// Content-Disposition. A name of plain characters goes out between double quotes as it is; any
// other name (a byte above 126 or a control, a quote, a backslash, or a ; = ? * that a careless
// parser might split or decode) goes out as RFC 2231 (filename*=utf-8''..., in numbered sections
// when long) and, in Content-Type's name, as RFC 2047 encoded words inside the quotes for
// readers that know only that form, so that every parser sees the one name given and every
// header line is 7-bit.
#pragma once

#include <cstdint>

#include "smtp/smtp_session.h"

namespace qor::smtp_content {

enum class NameParameter { content_type_name, disposition_filename };

// Sends the parameter line(s) for `name` (session encoding) with their CR LF, each parameter
// line beginning with six blanks. Returns 0, RC_NOMEM or the status of a send.
Status send_name_parameter(SmtpSession* session, NameParameter which, const char* name,
                           int32_t name_len);

// Whether the name goes out between quotes as it stands.
bool is_plain_name(const char* name, int32_t name_len);

}  // namespace qor::smtp_content
