// The host's own sources of a login's secret, behind the hx_login_secret service: the command of
// EMAILPWCOMMAND (password_command.cpp) and the user's netrc file (netrc.cpp).
//
// Each source answers 0 with the secret, HOST_RC_NOOPTION when it has none for this login, or
// RC_AUTHFAIL with the reason prepared as the message insert (a command that failed, a netrc file
// that other users can read). Texts that held a secret are wiped before their memory goes back;
// no secret is ever part of a message insert.
#pragma once

#include <cstddef>
#include <string>

#include "frame/status.h"

namespace qor::kit {

// The longest secret (a password or an OAuth2 access token) a source hands out.
constexpr size_t LOGIN_SECRET_MAX = 8192;

// Overwrites the bytes of a text so that no copy of a secret is left in freed memory.
void wipe_text(std::string& text);

// A text that holds a secret: its room is reserved once, so it never moves (leaving a copy
// behind), and it is wiped when it goes.
class SecretText {
 public:
  SecretText() { value_.reserve(LOGIN_SECRET_MAX + 1); }
  ~SecretText() { wipe_text(value_); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  // Appends what fits below LOGIN_SECRET_MAX; false when the secret would be longer.
  bool append(const char* bytes, size_t n);
  void clear() { wipe_text(value_); }
  // Takes away a last character `c` (the CR of a CR LF line end).
  void drop_final(char c) {
    if (!value_.empty() && value_.back() == c) {
      value_.back() = '\0';
      value_.pop_back();
    }
  }
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

// The first line of what the command of EMAILPWCOMMAND writes to its standard output. The
// command is split into words the way a POSIX shell splits them (blanks, quotes, backslashes)
// and run without a shell; it has `timeout_ms` to finish, the bound of the option `bound`.
Status command_secret(const std::string& command, int timeout_ms, const char* bound,
                      SecretText* secret);

// The password of `login` at `machine` in the user's netrc file ($HOME/.netrc). An entry for the
// machine whose login is another one is passed over; an entry without a login, or the `default`
// entry when no machine matches, serves any login. The file must belong to the user and be
// readable by nobody else.
Status netrc_secret(const std::string& machine, const std::string& login, SecretText* secret);

}  // namespace qor::kit
