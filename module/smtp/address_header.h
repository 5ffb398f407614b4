// Header lines that hold addresses: From, Sender, Reply-To, To and Cc. Each address is written
// again from its parts: the display name as atoms when it is made of them, as a quoted string
// when it holds specials (commas, quotes, dots), as encoded words when it holds non-ASCII
// letters, then the address in angle brackets; a token without a name is written as it stands.
// Lines are folded between words near 78 columns, so a long list takes several lines.
#pragma once

#include <cstdint>

#include "access/records.h"
#include "smtp/smtp_session.h"

namespace qor::smtp_content {

constexpr int32_t FOLD_COLUMN = 78;

// Writes "label" and every address of `list` (the whole list, or its first address only when
// `first_only`), joined by ", ". A list without a first address ends the header with the
// scanner's status, unless `empty_allowed`, which writes the label alone; a later token the
// scanner cannot take ends the list there.
Status send_address_header(MessageBuffer* buffer, SmtpSession* session, const char* label,
                           const char* list, bool first_only, bool empty_allowed);

}  // namespace qor::smtp_content
