// The hx_login_secret service: the secret of a login from the host's own sources, when the
// message and the EMAILPW option had none. EMAILPWCOMMAND, when set, is the one source (a failing
// command is a failure, never a reason to look elsewhere); otherwise the netrc file is read.
// The secret goes into the caller's buffer (*secret_len 0: no source has one); every copy the
// host made is wiped.
#include "login_secret.h"

#include <cstring>

#include "phase_timeouts.h"
#include "qor/host.h"
#include "services.h"

namespace qor::kit {

void wipe_text(std::string& text) {
  if (text.capacity() > 0) ::explicit_bzero(text.data(), text.capacity());
  text.clear();
}

bool SecretText::append(const char* bytes, size_t n) {
  if (value_.size() + n > LOGIN_SECRET_MAX) return false;
  value_.append(bytes, n);
  return true;
}

namespace svc {

int32_t hx_login_secret(const char* server, int32_t server_len, const char* login,
                        int32_t login_len, char* secret, int32_t* secret_len) {
  if (server == nullptr || server_len < 0 || login == nullptr || login_len < 0 ||
      secret == nullptr || secret_len == nullptr || *secret_len <= 0) {
    return HOST_RC_FAILED;
  }
  Host* host = Host::current();
  std::string machine(server, static_cast<size_t>(server_len));
  while (!machine.empty() && machine.back() == ' ') machine.pop_back();
  SecretText found;
  Status status = 0;
  if (std::optional<std::string> command = host->option("EMAILPWCOMMAND")) {
    int timeout_ms = 0;
    const char* bound = "EMAILAUTHTIMEOUT";
    status = phase_timeout_ms(DialoguePhase::auth, &timeout_ms);
    std::optional<int> left = delivery_left_ms();  // EMAILDEADLINE holds for the command too
    if (left && *left < timeout_ms) {
      timeout_ms = *left;
      bound = "EMAILDEADLINE";
    }
    if (status == 0) status = command_secret(*command, timeout_ms, bound, &found);
  } else {
    status = netrc_secret(machine, std::string(login, static_cast<size_t>(login_len)), &found);
  }
  if (status == HOST_RC_NOOPTION) {  // no source has one: an answer, not a failure
    *secret_len = 0;
    return 0;
  }
  if (status != 0) return status;
  const std::string& value = found.value();
  if (value.size() > static_cast<size_t>(*secret_len)) {
    host->set_inserts({"the secret is longer than the " + std::to_string(*secret_len) +
                       " bytes it may have"});
    return RC_AUTHFAIL;
  }
  std::memcpy(secret, value.data(), value.size());
  *secret_len = static_cast<int32_t>(value.size());
  return 0;
}

}  // namespace svc

}  // namespace qor::kit
