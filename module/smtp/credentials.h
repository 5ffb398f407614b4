// The login name and the secret of an SMTP login, and the memory that holds them.
//
// The login name is the EMAILID field of the message, else the EMAILID host option: its address
// part when it is an address, else the text as written (a bare login name, which the session
// then keeps out of the sender and the From line). The secret, first found wins: the
// EMAILPW field, the EMAILPW host option, then the host's own sources (hx_login_secret: the
// EMAILPWCOMMAND command, the netrc file). Both live in task memory that is wiped before it
// goes back; the secret is never copied into a message insert or the log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "access/records.h"
#include "frame/globals.h"

namespace qor {

constexpr int32_t LOGIN_NAME_SIZE = 256;
constexpr int32_t LOGIN_SECRET_SIZE = 8192;

// A block of task memory for secret bytes: wiped, then given back, on every path.
class SecretBlock {
 public:
  explicit SecretBlock(uint32_t size) : block_(HostBlock::From::task, size), size_(size) {}
  ~SecretBlock() {
    if (block_) wipe_bytes(block_.get(), size_);
  }
  SecretBlock(const SecretBlock&) = delete;
  SecretBlock& operator=(const SecretBlock&) = delete;
  explicit operator bool() const { return static_cast<bool>(block_); }
  char* chars() { return block_.chars(); }
  int32_t size() const { return static_cast<int32_t>(size_); }

 private:
  HostBlock block_;
  uint32_t size_;
};

class Credentials {
 public:
  Credentials() : login_(LOGIN_NAME_SIZE), secret_(LOGIN_SECRET_SIZE) {}
  bool ready() const { return static_cast<bool>(login_) && static_cast<bool>(secret_); }

  // Finds the login name from the EMAILID field's text (null when absent), else the EMAILID
  // option; 0 with login_len() 0 when none is known, RC_AUTHFAIL when it does not fit.
  Status find_login(const char* emailid);
  // Finds the secret of the login at `server`; 0 with secret_len() 0 when no source has one,
  // or the status of a source that failed (its reason prepared as the insert).
  Status find_secret(const MessageBuffer* buffer, const char* server, int32_t server_len);

  const char* login() { return login_.chars(); }
  int32_t login_len() const { return login_len_; }
  const char* secret() { return secret_.chars(); }
  int32_t secret_len() const { return secret_len_; }

 private:
  SecretBlock login_;
  SecretBlock secret_;
  int32_t login_len_ = 0;
  int32_t secret_len_ = 0;
};

// Whether an EMAILID text is a bare login name ("user") rather than an address: its first
// token is no local@domain. Such an EMAILID names the login only, never the sender.
bool smtp_is_login_name_only(const char* emailid);

// For as long as it lives, when a login is possible, an EMAILID field that is a bare login name
// is taken out of the message's address fields, so the sender and the From line come from the
// default identity as without EMAILID; it is put back when the guard goes. emailid() is the
// field's text as the message gave it, for the login.
class LoginNameOnly {
 public:
  LoginNameOnly(MessageBuffer* buffer, bool login_possible)
      : buffer_(buffer), emailid_(buffer->fields.emailid) {
    if (login_possible && smtp_is_login_name_only(emailid_)) {
      buffer_->fields.emailid = nullptr;
      hidden_ = true;
    }
  }
  ~LoginNameOnly() {
    if (hidden_) buffer_->fields.emailid = emailid_;
  }
  LoginNameOnly(const LoginNameOnly&) = delete;
  LoginNameOnly& operator=(const LoginNameOnly&) = delete;
  const char* emailid() const { return hidden_ ? emailid_ : buffer_->fields.emailid; }

 private:
  MessageBuffer* buffer_;
  char* emailid_;
  bool hidden_ = false;
};

}  // namespace qor
