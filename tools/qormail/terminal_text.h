// Text bound for the terminal (standard error): server replies, log entries and the values a
// user or an input file gave. Control characters other than TAB (C0, DEL and the C1 controls
// written in UTF-8) and bytes that are not part of valid UTF-8 are shown as \xNN, so no text a
// server, a mailer or an input chose can move the cursor, set the window title or clear the
// screen; letters of any language pass as they are.
#pragma once

#include <string>
#include <string_view>

namespace qormail {

std::string terminal_text(std::string_view text);

}  // namespace qormail
