// Which records the module takes for the send directive, read exactly as its write reads them: a
// record that begins, after spaces, with "!", "E" and "M" in either case and "_", then a name
// with no space in it up to the next "!"; the name "!EM_..." is looked up in the directive
// table by abbreviation without regard to case, and the first row that begins with it wins
// (!EM_S!, !em_send! and !Em_Se! send; !EM_SENDER! sets the sender; !EM_! starts a new message).
#pragma once

#include <string_view>

namespace qormail {

bool is_send_directive(std::string_view record);

}  // namespace qormail
