// Delivery of a composed message: into a Maildir-style outbox (written in tmp/, synced, renamed
// into new/, so new/ never holds half a message), or to a sendmail-compatible program started
// without a shell, with "--" before the recipients so that no address can become an option.
#pragma once

#include <string>
#include <vector>

namespace qormailer {

// Returns the path of the message in new/. Throws Failure (EXIT_CANT_CREATE).
std::string deliver_to_outbox(const std::string& message, const std::string& outbox);

// Throws Failure (EXIT_UNAVAILABLE, or EXIT_TEMPORARY when the program exits with 75).
void deliver_to_sendmail(const std::string& program, const std::string& message,
                         const std::vector<std::string>& recipients);

}  // namespace qormailer
