// The values of qormail's assignment options (subject=, to=, cc=, from=, ...) are message text
// as much as the input's records are: each must be valid in the session encoding, or the
// message is not sent (a subject in Latin-1 would go out labelled as the session's charset).
// They are checked, never converted: --input-encoding names the encoding of the input, and the
// command line comes from elsewhere. File names and programs (attach=, emailsys=) and the
// password (emailpw=) are bytes, not text, and are left as they are.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qormail {

// The first option (as written, KEY=VALUE) whose value is not valid in `session` (an iconv
// name), or nothing when every one is.
std::optional<std::string> option_not_in_session_encoding(const std::vector<std::string>& options,
                                                          const std::string& session);

}  // namespace qormail
