// TLS on the session's connection: smtp_start_tls, smtp_starttls and smtp_open_dialogue.
//
// STARTTLS is sent only after an EHLO that offered it, and is its segment's last bytes: the
// reply is waited for (which sends it) before anything else happens. Only a 220 starts TLS, and
// only when no byte followed the 220: a server speaks TLS after its 220, so a byte of plain text
// there was put in by someone on the way and would otherwise be read as a reply sent over TLS.
// Once TLS has started, the keywords of the first EHLO are forgotten and EHLO is sent again. Any
// failure ends the session: there is no going on without TLS once it was asked for.
#include "smtp/starttls.h"

#include "frame/globals.h"
#include "frame/services.h"
#include "smtp/ehlo.h"
#include "smtp/smtp_session.h"
#include "util/util.h"

namespace qor {

namespace {

constexpr int32_t MSG_TLS_NOT_VERIFIED = 24;

Status refuse(const char* why, const char* detail = nullptr, int32_t detail_len = 0) {
  char text[SMTP_LINE_SIZE];
  int32_t n = wzstlen(why);
  copy_bytes(text, why, static_cast<size_t>(n));
  if (detail_len > SMTP_LINE_SIZE - n) detail_len = SMTP_LINE_SIZE - n;
  if (detail != nullptr && detail_len > 0) {
    copy_bytes(text + n, detail, static_cast<size_t>(detail_len));
    n += detail_len;
  }
  host::wrmksub(2, &n, 4, text, n);
  return RC_NOTLS;
}

}  // namespace

Status smtp_start_tls(SmtpSession* session, const TlsSettings& settings, ServerName server) {
  Status status = host::wqstls(session->socket, server.text, server.length,
                               settings.verify ? 1 : 0, settings.ca_file, settings.ca_file_len,
                               settings.fingerprint, settings.fingerprint_len);
  if (status != 0) return status;
  if (!settings.verify && settings.fingerprint_len == 0) {
    host::xpmrlog(current_host_context(), MSG_GROUP_MODULE, MSG_TLS_NOT_VERIFIED, server.length,
                  server.text);
  }
  return 0;
}

Status smtp_starttls(SmtpSession* session, const TlsSettings& settings, ServerName server) {
  if (!ehlo_offers(&session->extensions, "STARTTLS")) {
    return refuse("the server does not offer STARTTLS");
  }
  Status status = smtp_send_line(session, "STARTTLS", 8);
  if (status != 0) return status;
  status = vxe_check_resp(session);
  // 454 is the server's "TLS not available for now" (RFC 3207), as it is to AUTH: the message
  // may go at another try, so it is a refusal for now, not for good.
  if (status == RC_SMTPFAIL && session->line_len >= 3 && session->line[0] == '4' &&
      session->line[1] == '5' && session->line[2] == '4') {
    return RC_SMTPBUSY;
  }
  if (status != 0) return status;
  if (session->line_len < 3 || session->line[0] != '2' || session->line[1] != '2' ||
      session->line[2] != '0') {
    return refuse("the server answered STARTTLS with: ", session->line, session->line_len);
  }
  if (session->pending_len > 0) {
    session->pending_len = 0;
    return refuse("the server sent more after its 220 to STARTTLS (possible injection)");
  }
  ehlo_forget(&session->extensions);
  return smtp_start_tls(session, settings, server);
}

Status smtp_open_dialogue(SmtpSession* session, const TlsSettings& settings, ServerName server,
                          const char* name, int32_t name_len, bool auth_asked) {
  Status status = 0;
  if (settings.mode == TlsMode::implicit) {
    // The handshake has the bound of the STARTTLS phase, from now.
    status = smtp_enter_phase(session, DialoguePhase::starttls);
    if (status != 0) return status;
    status = smtp_start_tls(session, settings, server);
    if (status != 0) return status;
  }
  session->phase = DialoguePhase::greeting;
  status = vxe_check_resp(session);
  if (status != 0) return status;
  GreetingPlan plan = smtp_greeting_plan(settings.mode != TlsMode::none, auth_asked);
  session->phase = DialoguePhase::helo;
  status = smtp_greet(session, name, name_len, plan);
  if (status != 0 || settings.mode != TlsMode::starttls) return status;
  // The reply to STARTTLS starts the phase's bound; the handshake has what is left of it.
  session->phase = DialoguePhase::starttls;
  status = smtp_starttls(session, settings, server);
  if (status != 0) return status;
  session->phase = DialoguePhase::helo;
  return smtp_greet(session, name, name_len, plan);
}

}  // namespace qor
