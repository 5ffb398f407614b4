// Header lines that hold addresses: From, Sender, Reply-To, To and Cc. Each address is written
// again from its parts: the display name as atoms when it is made of them, as a quoted string
// when it holds specials (commas, quotes, dots), as encoded words when it holds non-ASCII
// letters, then the address in angle brackets; a token without a name is written as it stands.
// Lines are folded between words near 78 columns, so a long list takes several lines.
#pragma once

#include <cstdint>

#include "access/records.h"
#include "smtp/content_io.h"
#include "smtp/smtp_session.h"

namespace qor::smtp_content {

constexpr int32_t FOLD_COLUMN = 78;

// Writes "label" and every address of `list` (the whole list, or its first address only when
// `first_only`), joined by ", ". A list without a first address ends the header with the
// scanner's status, unless `empty_allowed`, which writes the label alone; a later token the
// scanner cannot take ends the list there.
Status send_address_header(MessageBuffer* buffer, SmtpSession* session, const char* label,
                           const char* list, bool first_only, bool empty_allowed);

// Sets *whole to false when a display name of `list` that goes out as encoded words has a
// character the encoding `converter` was prepared for (`encoding`, target `target`) cannot hold
// (output_fidelity.h). Returns 0, or RC_NOMEM when the list's private copy cannot be made.
Status address_names_convert_whole(const char* list, OutputConverter* converter,
                                   int32_t encoding, int32_t target, bool* whole);

}  // namespace qor::smtp_content
