// The names the session gives for its own end: the greeting name of HELO and the domain of the
// default identity (login@domain) and of the Message-ID.
//
// A server that checks its clients refuses a bare host name ("HELO vm", "root@vm"), so the
// domain is the host's fully qualified name when the host knows one (wqshost reports it), and
// otherwise the address literal of the connection's local end ([127.0.0.1]), which every server
// takes. The bare name is the last resort, when not even the local address is known. The host
// option EMAILHELO, when set, is the greeting name; it must be a domain name or an address
// literal, checked before anything is sent. Results: 0, RC_BADVALUE for an EMAILHELO that is
// neither, or the status of wqshost.
#include "frame/globals.h"
#include "frame/services.h"
#include "mail/vxemail.h"
#include "smtp/smtp_session.h"
#include "util/util.h"

namespace qor {

namespace {

constexpr int32_t MSG_NO_HOST_NAME = 6;
constexpr int32_t OPTION_TEXT_SIZE = 1024;

bool is_qualified(const char* name, int32_t n) {
  if (n < 3 || name[0] == '.' || name[n - 1] == '.') return false;
  for (int32_t i = 1; i < n - 1; ++i) {
    if (name[i] == '.') return true;
  }
  return false;
}

void keep_domain(SmtpSession* session, const char* name, int32_t n) {
  if (n >= LOCAL_NAME_SIZE) n = LOCAL_NAME_SIZE - 1;
  copy_bytes(session->local_domain, name, static_cast<size_t>(n));
  session->local_domain[n] = '\0';
  session->local_domain_len = n;
}

}  // namespace

Status smtp_read_helo_option(SmtpSession* session) {
  char value[OPTION_TEXT_SIZE];
  char* text = value;
  int32_t n = OPTION_TEXT_SIZE;
  session->helo_option_len = 0;
  // An option that is not set (or cannot be read) leaves the greeting to the local domain.
  if (host::xyrcgef("EMAILHELO", 9, 0, 0, 0, &text, &n, 0, 0) != 0) return 0;
  while (n > 0 && value[n - 1] == ' ') --n;
  if (n <= 0) return 0;
  if (n >= LOCAL_NAME_SIZE || !vxe_valid_domain(value, n)) {
    host::wrmksub(2, nullptr, 0, "EMAILHELO", 9);
    return RC_BADVALUE;
  }
  copy_bytes(session->helo_option, value, static_cast<size_t>(n));
  session->helo_option[n] = '\0';
  session->helo_option_len = n;
  return 0;
}

Status smtp_local_domain(SmtpSession* session) {
  if (session->local_domain_len > 0) return 0;
  char name[LOCAL_NAME_SIZE] = {};
  Status status = host::wqshost(name, LOCAL_NAME_SIZE);
  if (status != 0) {
    host::xpmrlog(current_host_context(), MSG_GROUP_MODULE, MSG_NO_HOST_NAME, 0, nullptr);
    return status;
  }
  name[LOCAL_NAME_SIZE - 1] = '\0';
  int32_t n = wzstlen(name);
  if (is_qualified(name, n)) {
    keep_domain(session, name, n);
    return 0;
  }
  char literal[LOCAL_NAME_SIZE] = {};
  if (host::wqslocal(session->socket, literal, LOCAL_NAME_SIZE) == 0) {
    literal[LOCAL_NAME_SIZE - 1] = '\0';
    int32_t m = wzstlen(literal);
    if (vxe_valid_domain(literal, m)) {
      keep_domain(session, literal, m);
      return 0;
    }
  }
  keep_domain(session, name, n);
  return 0;
}

Status smtp_greeting_name(SmtpSession* session, const char** name, int32_t* name_len) {
  // The local domain is found here in any case: the default identity needs it next.
  Status status = smtp_local_domain(session);
  if (status != 0) return status;
  if (session->helo_option_len > 0) {
    *name = session->helo_option;
    *name_len = session->helo_option_len;
    return 0;
  }
  *name = session->local_domain;
  *name_len = session->local_domain_len;
  return 0;
}

}  // namespace qor
