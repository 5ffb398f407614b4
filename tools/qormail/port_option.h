// The port of the SMTP road, checked before anything is sent: EMAILPORT, from wherever it came
// (-o, QOR_EMAILPORT, a configuration file), must be a whole number of a port, 1 to 65535, with
// nothing else beside it but blanks. The module would read a value such as "2525 # mail" or
// "abc" as far as its digits go (or as port 0) and try to connect there.
#pragma once

#include <optional>
#include <string>

#include "host_options.h"

namespace qormail {

// What is wrong with EMAILPORT, for a message that names the value and where it came from;
// nothing when it is unset or a port number.
std::optional<std::string> port_option_problem(const HostOptions& options);

}  // namespace qormail
