// What the host kit's services hold on behalf of the module, for tests that prove everything is
// given back: path expansions not yet released, references of other devices (PIPE, ordinary
// files), their open files, and option token lists. And the one setting of the PIPE device: how
// long its close waits for the command to end before ending it.
#pragma once

#include <cstdint>
#include <optional>

#include "qor/host.h"

namespace qor::kit {

int64_t live_path_expansions(Host& host);
int64_t live_device_references(Host& host);
int64_t open_device_files(Host& host);
int64_t live_token_lists(Host& host);

// The close of a PIPE file waits this long for its command after the end of its input, then
// kills it and reports a failure (default: 10 minutes).
void set_pipe_close_timeout(Host& host, int32_t milliseconds);

// The wait status (as waitpid gives it) of the PIPE command that ended last, nothing when none
// has ended since the host began or since it was forgotten.
std::optional<int> last_pipe_command_end(Host& host);
void forget_pipe_command_end(Host& host);

}  // namespace qor::kit
