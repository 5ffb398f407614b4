// How the last command of the PIPE device ended: programs that run the mailer through the
// module tell a mailer's "try again later" (exit status 75) from its other failures, which the
// module reports alike as RC_MAILER. Kept beside the host it belongs to, outside the host's
// state: a command can end while the host itself is being taken down (a file left open), when
// its state may no longer be touched. The host's address is only compared, never followed.
#include <optional>

#include "devices.h"
#include "qor/host_resources.h"

namespace qor::kit {

namespace {

struct PipeCommandEnd {
  const Host* host = nullptr;
  std::optional<int> wait_status;
};

PipeCommandEnd last_end;

}  // namespace

void record_pipe_command_end(int wait_status) {
  last_end.host = Host::current();
  last_end.wait_status = wait_status;
}

std::optional<int> last_pipe_command_end(Host& host) {
  if (last_end.host != &host) return std::nullopt;
  return last_end.wait_status;
}

void forget_pipe_command_end(Host& host) {
  if (last_end.host == &host) last_end.wait_status.reset();
}

}  // namespace qor::kit
