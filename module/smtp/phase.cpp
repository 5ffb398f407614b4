// The dialogue's phases as the host bounds them: smtp_enter_phase and smtp_start_reply_bound.
//
// The host keeps one time-out per phase (the wqsphase service). A waited reply is bounded as a
// whole from the start of its judgement, so a server that sends one byte just inside every wait
// is still cut off. A session whose phase is `none` leaves every wait to the host's reply
// time-out. A failing wqsphase (an option that is not a time-out) ends the dialogue.
#include "frame/services.h"
#include "smtp/smtp_session.h"

namespace qor {

Status smtp_enter_phase(SmtpSession* session, DialoguePhase phase) {
  session->phase = phase;
  return host::wqsphase(session->socket, static_cast<int32_t>(phase));
}

Status smtp_start_reply_bound(SmtpSession* session) {
  if (session->wait_for_reply == 0 || session->phase == DialoguePhase::none) return 0;
  return host::wqsphase(session->socket, static_cast<int32_t>(session->phase));
}

}  // namespace qor
