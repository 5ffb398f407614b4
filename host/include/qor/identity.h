// Overrides of the names the host gives for itself, for tests: while a fixed host name is set,
// wqshost reports it (an unqualified one included) instead of the name the system and its
// resolver give, so no test depends on how this machine is named or how fast its resolver is.
#pragma once

#include <string>

#include "qor/host.h"

namespace qor::kit {

void set_fixed_host_name(Host& host, const std::string& name);
void clear_fixed_host_name(Host& host);

// The host's own name as wqshost reports it: the fully qualified name when the system name
// holds a dot or the resolver gives one within `timeout_ms`, else the system name.
std::string qualified_host_name(int timeout_ms);

// Starts the resolver's look-up of the host's qualified name now, on a thread of its own, so that
// the first wqshost finds it done or under way: for a program that is about to speak SMTP. Once
// one is under way, another call does nothing.
void start_host_name_lookup();

}  // namespace qor::kit
