// The state of one SMTP delivery, shared by the session, the reply judge, the header writer,
// the body encoder and the attachment writer, and the one way a protocol line goes on the wire.
#pragma once

#include <cstdint>

#include "access/records.h"
#include "frame/dialogue_phases.h"
#include "frame/host_abi.h"
#include "smtp/ehlo.h"

namespace qor {

constexpr int32_t SMTP_LINE_SIZE = 1000;     // data bytes of `line`; one spare byte follows
constexpr int32_t PROTOCOL_ENCODING = 12;    // host encoding of every SMTP line
constexpr int32_t ADDRESS_BUFFER_SIZE = 280;  // one address as the scanner delivers it
constexpr int32_t LOCAL_NAME_SIZE = 256;      // a greeting name or local domain, NUL-terminated

struct SmtpSession {
  int32_t wait_area;
  EventBlock read_event;
  EventBlock* event_list;
  int32_t socket;
  char* line;  // SMTP_LINE_SIZE + 1 bytes
  int32_t line_len;
  char* boundary;  // SMTP_LINE_SIZE bytes
  int32_t boundary_len;
  int32_t last_error;
  int32_t wait_for_reply;

  // Working storage of the session and the values the output-encoding resolution yields.
  char* conversion;          // wztxc2b(1000, 12) bytes, or the output encoding's capacity
  int32_t conversion_size;
  char* base64_output;       // 1000 bytes, whole-body base64 only
  EmailFile* file;
  int32_t output_charset_len;      // charset name length of the output encoding (0: none)
  const char* output_charset;      // the host's text, not owned
  int32_t conversion_target;       // for wzsxcvt, or outside 1..25 when there is none
  // Bytes kept from a receive that held more than one reply, for the next judgement.
  char pending[SMTP_LINE_SIZE];
  int32_t pending_len;
  // When set, every byte of the replies judged is also kept here, up to reply_copy_size, for a
  // step that needs a reply whole (the keywords of EHLO).
  char* reply_copy;
  int32_t reply_copy_size;
  int32_t reply_copy_len;
  // The service extensions of the server's last reply to EHLO (ehlo.h).
  EhloKeywords extensions;
  // The names of the local end (local_names.cpp): EMAILHELO when it is set (else empty), and
  // the domain of the default identity and of the Message-ID, found once per session.
  char helo_option[LOCAL_NAME_SIZE];
  int32_t helo_option_len;
  char local_domain[LOCAL_NAME_SIZE];
  int32_t local_domain_len;
  // The phase of the dialogue the next waited reply belongs to; each such judgement starts the
  // phase's bound in the host (wqsphase). `none` leaves the host's reply time-out per wait.
  DialoguePhase phase;
  // The sender of MAIL FROM, so that a refusal at RCPT time that names it blames it, not the
  // recipient (replies.cpp); the server's 421, after which it closes; and replies judged
  // without preparing their text as a message insert (the farewell after a failure, which must
  // leave the failure's insert in place).
  const char* envelope_sender;
  int32_t envelope_sender_len;
  int32_t server_closing;
  int32_t quiet_replies;
};

// Line endings a caller can name for a protocol line.
enum class LineEnd { crlf, none, angle_crlf, semicolon_crlf, quote_crlf };

// Composes `text` in the cleared line buffer, converts it to the protocol encoding, appends the
// line end unconverted and sends it. Returns 0 or the status of the send (or of a refusal).
Status smtp_send_line(SmtpSession* session, const char* text, int32_t length,
                      LineEnd end = LineEnd::crlf);

// The names of the local end. smtp_read_helo_option reads EMAILHELO (before connecting; a value
// that is not a domain name or address literal is refused with RC_BADVALUE). Once connected,
// smtp_local_domain finds the host's qualified name, else the local end's address literal (a
// failure of the host name is logged, message 6, and returned), and smtp_greeting_name gives
// the name for HELO: EMAILHELO, else the local domain.
Status smtp_read_helo_option(SmtpSession* session);
Status smtp_local_domain(SmtpSession* session);
Status smtp_greeting_name(SmtpSession* session, const char** name, int32_t* name_len);

// Refuses, before anything is sent, a message whose addresses are not each one mailbox.
Status smtp_check_addresses(MessageBuffer* buffer);

// Replies and recipients.
Status vxe_check_resp(SmtpSession* session);
Status vxe_rcpt_to(char* list, SmtpSession* session);
// The last refusal for good among the recipients of one list, and its reply.
struct RecipientRefusal {
  Status status;  // 0: none
  char text[SMTP_LINE_SIZE];
  int32_t length;
};
// Judges the reply to RCPT TO for `address`: a refusal for good of the recipient is reported
// (the server's words, then the address) and kept in *refusal, and 0 is returned so the list
// goes on; a refusal that is about the sender is reported with the sender's address and
// returned, as is any other failure: both end the list.
Status smtp_judge_rcpt(SmtpSession* session, const char* address, int32_t address_len,
                       RecipientRefusal* refusal);
// The status of the kept refusal (0 for none), with its reply prepared as the insert.
Status smtp_recipient_refusal(RecipientRefusal* refusal);
Status vxe_smtp_error(const char* reply);

// Header lines, MIME header lines and body, attachment parts.
Status vxe_add_header(MessageBuffer* buffer, SmtpSession* session);
Status smtp_resolve_output_encoding(MessageBuffer* buffer, SmtpSession* session);
Status smtp_send_mime_and_body(EmailFile* file, MessageBuffer* buffer, SmtpSession* session);
Status vxe_process_attach(Attachment* first, SmtpSession* session);

// After a failure, QUIT when the dialogue is still in step and the server still listening
// (farewell.cpp); its reply is read but changes neither the status nor the message insert.
void smtp_farewell(SmtpSession* session);

// Looks for a reply that has already arrived (wait_for_reply 0 around one judgement).
Status smtp_poll(SmtpSession* session);

// Dialogue phases (phase.cpp): smtp_enter_phase makes `phase` the session's phase and starts its
// bound in the host at once (the connect, the message text); smtp_start_reply_bound starts the
// bound of the session's phase for a waited reply, as every waited judgement does first.
Status smtp_enter_phase(SmtpSession* session, DialoguePhase phase);
Status smtp_start_reply_bound(SmtpSession* session);

}  // namespace qor
