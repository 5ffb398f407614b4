// Whether text of the session encoding keeps every character once converted to an output
// encoding. The host's conversion puts "?" (U+FFFD in UTF-8) in place of a character the target
// cannot represent and goes on, so text such as Japanese in a body sent as ISO-8859-1, or "é"
// in one sent as US-ASCII, would arrive altered without a word; the SMTP road refuses such a
// message before anything is sent instead (RC_BADVALUE naming the option whose encoding cannot
// hold the text), as the mailer road does for attachments.
#pragma once

#include <cstdint>

#include "access/records.h"
#include "smtp/content_io.h"
#include "smtp/smtp_session.h"

namespace qor::smtp_content {

// True when every character of text[0, n) has a form in the encoding that `converter` was
// prepared for (`encoding`, its conversion target `target`).
bool converts_whole(OutputConverter* converter, int32_t encoding, int32_t target, const char* text,
                    int32_t n);

// True when the session is UTF-8 and `encoding` has no form for U+FFFD, the character the host
// puts in place of a byte sequence not valid in the encoding a file is read from: a U+FFFD in
// text read from such a file stands for bytes that were not text of its encoding.
bool replacement_marks_bad_input(int32_t encoding);

// True when text[0, n) holds U+FFFD in UTF-8.
bool holds_replacement(const char* text, int32_t n);

}  // namespace qor::smtp_content

namespace qor {

// Checks the subject and the display names of the address fields (when the header lines carry a
// charset, so that they are converted) and every body line of a textual body against the
// resolved output encoding of the message.
Status smtp_check_output_fidelity(MessageBuffer* buffer, SmtpSession* session);

}  // namespace qor
