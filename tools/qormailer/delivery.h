// Delivery of a composed message: into a Maildir-style outbox (written in tmp/, synced, renamed
// into new/, so new/ never holds half a message), or to a sendmail-compatible program started
// without a shell, with "--" before the recipients so that no address can become an option.
// The message is written by a composer as it is made; a composition that fails half-way leaves
// nothing in new/ and hands nothing to the program (it is ended before its input is).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "output.h"

namespace qormailer {

using Composer = std::function<void(Output&)>;

// Makes the outbox's folders (tmp/, new/, cur/, private to the user) and returns its tmp/,
// where spools are kept. Throws Failure (EXIT_CANT_CREATE).
std::string outbox_spool_folder(const std::string& outbox);

// Returns the path of the message in new/. Throws Failure (EXIT_CANT_CREATE), or what the
// composer throws.
std::string deliver_to_outbox(const Composer& compose, const std::string& outbox);

// A sender that is not empty is the envelope sender, given as "-f SENDER" (its own word, so
// nothing in it can become another option); an empty one leaves the program's default.
// Throws Failure (EXIT_UNAVAILABLE, or EXIT_TEMPORARY when the program exits with 75), or what
// the composer throws.
void deliver_to_sendmail(const std::string& program, const Composer& compose,
                         const std::string& sender, const std::vector<std::string>& recipients);

}  // namespace qormailer
