// How the last command of the PIPE device ended, kept per host: programs that run the mailer
// through the module tell a mailer's "try again later" (exit status 75) from its other failures,
// which the module reports alike as RC_MAILER.
#include <optional>

#include "devices.h"
#include "qor/host_resources.h"

namespace qor::kit {

namespace {

struct PipeCommandEnd {
  std::optional<int> wait_status;
};

}  // namespace

void record_pipe_command_end(int wait_status) {
  if (Host* host = Host::current()) host->state<PipeCommandEnd>().wait_status = wait_status;
}

std::optional<int> last_pipe_command_end(Host& host) {
  return host.state<PipeCommandEnd>().wait_status;
}

void forget_pipe_command_end(Host& host) { host.state<PipeCommandEnd>().wait_status.reset(); }

}  // namespace qor::kit
