// What qormail reads of the module's record of its open EMAIL file: the road the open chose
// (the file's EMAILSYS when given, else the system option: SMTP exactly when it is those four
// letters in any case, as the module decides), whether FROM, REPLYTO or SENDER is given in any
// of its bags (assignment, open, directives), and whether the body's content type is textual.
#pragma once

#include "qor/host.h"

namespace qor {
struct EmailFile;
}

namespace qormail {

bool on_mailer_road(const qor::EmailFile* file, const qor::kit::Host& host);
bool names_a_sender_field(const qor::EmailFile* file);
// False when the body is given a content type the module sends as binary (not text/...,
// application/x-qor... or application/postscript).
bool body_is_textual(const qor::EmailFile* file);

}  // namespace qormail
