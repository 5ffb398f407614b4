// Finding the login name and the secret of an SMTP login (credentials.h).
//
// A field or option value may come quoted from the option statement ('p@ss word'); its quotes
// are taken away as for every other quoted value. Nothing here logs: a source that fails has
// prepared its own reason, and no reason ever holds the secret.
#include "smtp/credentials.h"

#include "frame/services.h"
#include "mail/vxemail.h"
#include "smtp/host_options.h"
#include "smtp/smtp_session.h"
#include "util/util.h"

namespace qor {

namespace {

constexpr char OPTION_EMAILID[] = "EMAILID";
constexpr char OPTION_EMAILPW[] = "EMAILPW";

bool is_quote(char c) { return c == '\'' || c == '"'; }

// The text without surrounding blanks and, when it is quoted, without its quotes; in place.
int32_t unquoted(char* text, int32_t n) {
  int32_t start = 0;
  while (start < n && text[start] == ' ') ++start;
  while (n > start && text[n - 1] == ' ') --n;
  if (start > 0) move_bytes(text, text + start, static_cast<size_t>(n - start));
  n -= start;
  if (n >= 2 && is_quote(text[0]) && text[n - 1] == text[0]) n = wzstrpq(text, n);
  return n;
}

Status login_too_long() {
  static constexpr char kWhy[] = "the login name (EMAILID) is longer than 255 bytes";
  int32_t n = static_cast<int32_t>(sizeof kWhy - 1);
  host::wrmksub(2, &n, 4, kWhy, n);
  return RC_AUTHFAIL;
}

}  // namespace

bool smtp_is_login_name_only(const char* emailid) {
  if (emailid == nullptr) return false;
  int32_t n = wzstlen(emailid);
  if (n == 0 || n >= LOGIN_NAME_SIZE) return false;
  char copy[LOGIN_NAME_SIZE];
  copy_bytes(copy, emailid, static_cast<size_t>(n) + 1);
  char* cursor = copy;
  int32_t remaining = n;
  char token[ADDRESS_TOKEN_SIZE];
  int32_t token_len = 0;
  MailboxParts parts;
  // A text the scanner refuses is left to the address checks, which report it.
  if (vxe_get_token(&cursor, &remaining, token, &token_len) != 0 ||
      !vxe_split_mailbox(token, token_len, &parts)) {
    return false;
  }
  return !vxe_valid_mailbox(parts.address, parts.address_len);
}

Status Credentials::find_login(const char* emailid) {
  login_len_ = 0;
  char text[LOGIN_NAME_SIZE];
  int32_t length = 0;
  if (emailid != nullptr) {
    length = wzstlen(emailid);
    if (length >= LOGIN_NAME_SIZE) return login_too_long();
    copy_bytes(text, emailid, static_cast<size_t>(length));
  } else {
    length = smtp_read_option(OPTION_EMAILID, text, LOGIN_NAME_SIZE - 1);
    if (length <= 0) return 0;
  }
  text[length] = '\0';
  // The address part of an address; anything else (a bare user name) as it is written.
  char scanned[LOGIN_NAME_SIZE];
  copy_bytes(scanned, text, static_cast<size_t>(length) + 1);
  char* cursor = scanned;
  int32_t remaining = length;
  char address[ADDRESS_BUFFER_SIZE];
  int32_t address_len = 0;
  if (vxe_get_address(&cursor, &remaining, address, &address_len) == 0 && address_len > 0 &&
      address_len < LOGIN_NAME_SIZE) {
    address_len = unquoted(address, address_len);
    copy_bytes(login_.chars(), address, static_cast<size_t>(address_len));
    login_len_ = address_len;
  } else {
    length = unquoted(text, length);
    copy_bytes(login_.chars(), text, static_cast<size_t>(length));
    login_len_ = length;
  }
  login_.chars()[login_len_] = '\0';
  wipe_bytes(scanned, sizeof scanned);
  return 0;
}

Status Credentials::find_secret(const MessageBuffer* buffer, const char* server,
                                int32_t server_len) {
  secret_len_ = 0;
  char* secret = secret_.chars();
  if (buffer->fields.emailpw != nullptr) {
    int32_t length = wzstlen(buffer->fields.emailpw);
    if (length >= LOGIN_SECRET_SIZE) {
      static constexpr char kWhy[] = "the secret (EMAILPW) is longer than 8191 bytes";
      int32_t n = static_cast<int32_t>(sizeof kWhy - 1);
      host::wrmksub(2, &n, 4, kWhy, n);
      return RC_AUTHFAIL;
    }
    copy_bytes(secret, buffer->fields.emailpw, static_cast<size_t>(length));
    secret_len_ = unquoted(secret, length);
    if (secret_len_ > 0) return 0;
  }
  int32_t length = smtp_read_option(OPTION_EMAILPW, secret, LOGIN_SECRET_SIZE - 1);
  if (length > 0) {
    secret_len_ = length;
    return 0;
  }
  length = LOGIN_SECRET_SIZE - 1;
  Status status = host::hx_login_secret(server, server_len, login_.chars(), login_len_, secret,
                                        &length);
  if (status != 0) {
    wipe_bytes(secret, static_cast<size_t>(LOGIN_SECRET_SIZE));
    return status;
  }
  secret_len_ = length > 0 && length < LOGIN_SECRET_SIZE ? length : 0;
  return 0;
}

}  // namespace qor
