// The boundary of a multipart body. It is NEXTPART unless the text that goes out as lines (the
// body in a text mode, the attachments sent as raw text) holds "--NEXTPART", which a reader
// would take for a part delimiter; then it is the first of NEXTPART_00 to NEXTPART_99 whose
// delimiter the text does not hold. Base64 lines never hold a "-", so they are not looked at.
#pragma once

#include <cstdint>

#include "access/records.h"
#include "smtp/smtp_session.h"

namespace qor {

using TextSink = void (*)(void* context, const char* bytes, int32_t n);

// Puts the boundary into session->boundary and boundary_len. `body_as_lines` tells whether the
// body goes out as text lines. Returns 0, or RC_BADVALUE when every candidate is held by the
// text.
Status smtp_choose_boundary(MessageBuffer* buffer, bool body_as_lines, SmtpSession* session);

// Hands every record of the attachments that go out as raw text lines to `sink`, as the part
// would read them. An attachment that cannot be planned or opened is passed over without a
// message: its part reports it when it is sent.
void smtp_scan_text_parts(Attachment* first, TextSink sink, void* context);

}  // namespace qor
