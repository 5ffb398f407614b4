// SMTP AUTH: the login to the server after the (last) EHLO and before MAIL FROM.
//
// smtp_authenticate reads EMAILAUTH (PLAIN, LOGIN, XOAUTH2, OAUTHBEARER or NONE) and, when it is
// unset, uses the first of PLAIN and LOGIN that the server offers, provided a login name and a
// secret are known; with neither asked for nor possible, it sends nothing. AUTH is never sent
// over a connection without TLS unless EMAILAUTHCLEAR=YES. The mechanisms are one table
// (auth.cpp); every line that carries the login or the secret is sent with the host's secret
// flag and never goes through the log.
#pragma once

#include <cstdint>

#include "access/records.h"
#include "frame/status.h"

namespace qor {

struct SmtpSession;

// The server as the session reached it.
struct AuthTarget {
  const char* server;  // EMAILHOST as read (the netrc machine, the OAUTHBEARER host)
  int32_t server_len;
  int32_t port;
  bool tls_active;  // the connection is protected by TLS
  const char* emailid;  // the EMAILID field as the message gives it (null when absent)
};

// Whether the options may lead to a login: EMAILAUTH or EMAILTLS asks for a step, or EMAILEHLO
// for the extended greeting (after which PLAIN or LOGIN may be chosen).
bool smtp_login_possible();

// Logs in when EMAILAUTH asks for it or the server offers PLAIN or LOGIN and a login and secret
// are known. Returns 0 (logged in, or no login to do), or: RC_BADVALUE for an EMAILAUTH that is
// not a mechanism; RC_AUTHFAIL when the login is refused locally (no TLS, no login name, no
// secret, the mechanism not offered) or by the server for good (535, 534, 530, ...), with the
// reason or the server's words, secrets masked, as the insert; RC_SMTPBUSY or RC_SMTP421 for a
// refusal for now (454, 421); the status of a connection that failed.
Status smtp_authenticate(SmtpSession* session, const MessageBuffer* buffer,
                         const AuthTarget& target);

}  // namespace qor
