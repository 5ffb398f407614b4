// qormail --show-options: every host option in force, one a line, with where it came from, the
// built-in defaults of the options not given, secrets masked and control characters escaped:
//   # files: /home/me/.config/qormail/config (read), /etc/qormail.conf (none)
//            (or "(cannot be read: not used)" for a file kept from this user)
//   # root: /usr/lib/qormail
//   # account: work
//   EMAILHOST = mail.example.com  (/home/me/.config/qormail/config [work] line 3)
//   EMAILPW = ********  (environment QOR_EMAILPW)
//   EMAILPORT = 25  (built-in default)
#pragma once

#include <ostream>
#include <string>

#include "host_options.h"

namespace qormail {

// True for an option whose value is a secret (shown as ********).
bool is_secret_option(const std::string& name);

void show_options(std::ostream& out, const HostOptions& options, const std::string& account);

}  // namespace qormail
