// Overrides of the names the host gives for itself, for tests: while a fixed host name is set,
// wqshost reports it (an unqualified one included) instead of the name the system and its
// resolver give, so no test depends on how this machine is named or how fast its resolver is.
// Otherwise wqshost reports qualified_host_name (qor/qualified_name.h).
#pragma once

#include <string>

#include "qor/host.h"
#include "qor/qualified_name.h"

namespace qor::kit {

void set_fixed_host_name(Host& host, const std::string& name);
void clear_fixed_host_name(Host& host);

}  // namespace qor::kit
