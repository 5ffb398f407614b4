// The time-outs of the SMTP dialogue's phases: one host option per phase with its default, the
// overall deadline of one delivery, and what a wait on a socket may take under them.
//
// The bound of a phase is, first found: its own option (seconds, fractions allowed), the
// EMAILTIMEOUT option (one bound for every phase, as it always was), the host's configured reply
// time-out (HostConfig::reply_timeout_ms, when not 0), the phase's default. EMAILDEADLINE, when
// set, bounds a whole delivery from its connect on. A bound holds for a whole reply, however many
// receives it takes, so a server that trickles a byte at a time is cut off all the same.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "frame/dialogue_phases.h"
#include "frame/status.h"

namespace qor::kit {

struct HostSocket;

using SteadyClock = std::chrono::steady_clock;

// The bound of `phase` in milliseconds. A phase option whose value is not a number of seconds
// fails with HOST_RC_FAILED and the option named in the message insert.
Status phase_timeout_ms(DialoguePhase phase, int* ms);

// The overall deadline from now (EMAILDEADLINE), or nothing when the option is not set.
Status delivery_deadline_ms(std::optional<int>* ms);

// How long a wait on `socket` may last: what is left of its reply bound or of the delivery's
// deadline, whichever ends first; the host's reply time-out when no phase was named.
int wait_limit_ms(const HostSocket& socket);

// What is left of the overall deadline of the delivery under way (the least of its sockets'),
// for the waits of the host that are on no socket (the password command); nothing without one.
std::optional<int> delivery_left_ms();

// Whether the delivery's overall deadline has passed.
bool past_deadline(const HostSocket& socket);

// A wait in seconds for a message, to a tenth of a second: "300", "0.3".
std::string seconds_text(int ms);

// What a time-out on `socket` is about, for the message insert: " (the reply to MAIL FROM, 300 s)".
std::string timeout_insert(const HostSocket& socket);

// Makes timeout_insert the message insert of a time-out on `socket`, unless it is QUIT's, which
// follows an outcome whose message stands.
void report_timeout(const HostSocket& socket);

// Starts `phase` on `socket` (the wqsphase service): its reply bound runs from now and the
// socket's send and receive time-outs follow it.
Status start_phase(HostSocket& socket, int32_t phase);

}  // namespace qor::kit
