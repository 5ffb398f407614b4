// The host's fully qualified name, for greetings, default sender addresses and Message-IDs. A
// program that links none of the host kit may use these too (they need no Host).
#pragma once

#include <string>

namespace qor::kit {

// How long a program waits for the resolver before it falls back to the system name.
constexpr int QUALIFIED_NAME_WAIT_MS = 1500;

// The fully qualified name when the system name holds a dot or the resolver gives one within
// `timeout_ms`, else the system name ("" when the system has none).
std::string qualified_host_name(int timeout_ms);

// Starts the resolver's look-up of the host's qualified name now, on a thread of its own, so that
// the first qualified_host_name finds it done or under way: for a program that is about to need
// it. Once one is under way, another call does nothing.
void start_host_name_lookup();

}  // namespace qor::kit
