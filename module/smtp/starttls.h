// TLS on the session's connection: from the first byte (implicit TLS) or after STARTTLS, and
// the opening of the dialogue that places it between the greeting and the first EHLO.
#pragma once

#include <cstdint>

#include "frame/status.h"
#include "smtp/tls_options.h"

namespace qor {

struct SmtpSession;

// The server as the connection names it: sent for SNI and checked in the certificate.
struct ServerName {
  const char* text;
  int32_t length;
};

// Starts TLS on the connection through the host (wqstls) and warns in the log when the
// certificate is not checked. Returns 0, or the host's status with its reason as the insert.
Status smtp_start_tls(SmtpSession* session, const TlsSettings& settings, ServerName server);

// Sends STARTTLS after an EHLO that offered it and starts TLS on its 220. Refused with RC_NOTLS
// before anything is sent when STARTTLS is not offered; a refusal of STARTTLS returns the reply's
// status; any other reply, and any byte after the 220 (it could only be an injection, read as
// if it came over TLS), is RC_NOTLS. The keywords of before are forgotten.
Status smtp_starttls(SmtpSession* session, const TlsSettings& settings, ServerName server);

// The dialogue up to the first command of the mail transaction: TLS from the first byte when
// the settings ask for it, the greeting, HELO or EHLO, and with STARTTLS the upgrade and a new
// EHLO over TLS. `auth_asked` says whether AUTH will follow (no fall-back to HELO then).
Status smtp_open_dialogue(SmtpSession* session, const TlsSettings& settings, ServerName server,
                          const char* name, int32_t name_len, bool auth_asked);

}  // namespace qor
