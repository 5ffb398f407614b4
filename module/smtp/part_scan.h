// The reading of the attachments before the connection. Every attachment is opened once before
// anything is sent, so that a file that cannot be read (a device, a socket, a folder, a pipe
// without a writer, which the host refuses) ends the delivery before the connection; a text
// attachment is read whole once, and what that reading found is kept in the attachment: how
// many records, the length of the last one, their hash, whether every byte is below 128 and
// whether lines can carry it unchanged (no NUL, no CR outside a CR LF or at a record's end, no
// line over 998 bytes once converted). The part writer sends exactly those records and refuses
// the message when the file no longer holds them. The body and the text parts also decide the
// multipart boundary (boundary.h). A text part with a character its encoding cannot hold, or
// with bytes that are not text of the ENCODING it is read in, is refused with RC_BADVALUE
// (output_fidelity.h). A file whose type was guessed as text/plain (no TYPE, an extension
// /etc/mime.types does not know or none of its own, no encoding named) and that holds a NUL
// byte is sent as application/octet-stream, byte for byte, as the mailer road sends its bytes.
// Text in UTF-16 or UTF-32 (a byte order mark first, no encoding named) typed by its name is
// sent as base64 of its bytes, labelled utf-16 or utf-32; typed as text by TYPE=, refused.
#pragma once

#include "access/records.h"
#include "smtp/attached_file.h"
#include "smtp/boundary.h"
#include "smtp/smtp_session.h"

namespace qor {

// Reads one attachment as above, feeding the text of a text part to `scan` when given.
Status smtp_scan_part(Attachment* attachment, const smtp_content::PartPlan& plan,
                      BoundaryScan* scan);

// Reads every attachment of a multipart message and chooses the boundary; for a message
// without ATTACH, nothing. Returns 0 or the status of the first part that fails.
Status smtp_prepare_parts(MessageBuffer* buffer, SmtpSession* session);

}  // namespace qor
