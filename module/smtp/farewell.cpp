// QUIT after a failure: smtp_farewell, called by the session's ending before the socket closes.
//
// A server that refused a command, or a message the session gave up on between commands,
// still expects the client to say QUIT rather than drop the connection. It is said only while
// the dialogue is in step: the server answered what was last sent (no lost connection, no
// time-out, no 421 after which it closes), and the session is between commands (not inside
// the message text, where QUIT would be text, and not in the middle of a TLS handshake). The
// reply is read quietly: the failure's status and message insert stay as they were. On the
// success path QUIT has already been said and nothing happens here.
#include "smtp/smtp_session.h"

namespace qor {

namespace {

bool between_commands(DialoguePhase phase) {
  switch (phase) {
    case DialoguePhase::greeting:
    case DialoguePhase::helo:
    case DialoguePhase::auth:
    case DialoguePhase::mail:
    case DialoguePhase::rcpt:
    case DialoguePhase::data:
    case DialoguePhase::dot:
      return true;
    default:
      return false;
  }
}

}  // namespace

void smtp_farewell(SmtpSession* session) {
  if (session->line == nullptr || session->last_error != 0 || session->server_closing != 0 ||
      !between_commands(session->phase)) {
    return;
  }
  session->phase = DialoguePhase::quit;
  session->wait_for_reply = 1;
  session->quiet_replies = 1;
  if (smtp_send_line(session, "QUIT", 4) == 0) vxe_check_resp(session);
  session->quiet_replies = 0;
}

}  // namespace qor
