// The SMTP session: vxesmtp delivers one buffered message, from the greeting to QUIT, and
// vxesmtpterm, the transport's termination entry.
//
// One call is one connection. The session checks the addresses that reach the wire, resolves
// the output encoding, obtains its working storage from the task pool, reads EMAILHOST and
// EMAILPORT, connects, and runs the dialogue: greeting, HELO/EHLO, MAIL FROM, RCPT TO for every
// recipient of TO and CC, DATA, the header lines, the MIME lines and body, the attachment parts,
// "." and QUIT; a failure anywhere before the "." leaves the message unsent. Every ending goes
// through SessionEnd, which says QUIT after a failure while the dialogue is still in step,
// removes the event registration, closes the socket and gives back every buffer. The file's
// `aborted` flag is 1 from the start and goes back to 0 only when the message was accepted. Failures return the status of the step that failed, with the host
// messages of group 683 logged where the step calls for one. TLS and EHLO, when the host options
// ask for them, come with the greeting (smtp_open_dialogue, starttls.cpp).
#include "frame/globals.h"
#include "frame/services.h"
#include "mail/vxemail.h"
#include "smtp/auth.h"
#include "smtp/credentials.h"
#include "smtp/extensions.h"
#include "smtp/host_options.h"
#include "smtp/output_fidelity.h"
#include "smtp/part_scan.h"
#include "smtp/smtp_session.h"
#include "smtp/starttls.h"
#include "smtp/vxesmtp.h"
#include "util/util.h"

namespace qor {

namespace {

constexpr int32_t SENDER_SIZE = 64;
constexpr int32_t SERVER_TEXT_SIZE = 1024;
constexpr int32_t PORT_TEXT_SIZE = 8;

// Messages of group 683 that the session logs.
constexpr int32_t MSG_NO_EMAILHOST = 2;
constexpr int32_t MSG_NO_EMAILPORT = 3;
constexpr int32_t MSG_NO_SOCKET = 4;
constexpr int32_t MSG_NO_CONNECTION = 5;
constexpr int32_t MSG_NO_TO = 7;
constexpr int32_t MSG_NO_NAME_BUFFER = 10;

void log_message(int32_t number) {
  host::xpmrlog(current_host_context(), MSG_GROUP_MODULE, number, 0, nullptr);
}

// The fields whose addresses go out in commands or header lines (checked before connecting by
// smtp_check_addresses).
struct WireAddressField {
  int32_t field;
  const char* name;
};

constexpr WireAddressField kWireAddressFields[] = {
    {FIELD_TO, "TO"},         {FIELD_CC, "CC"},           {FIELD_FROM, "FROM"},
    {FIELD_SENDER, "SENDER"}, {FIELD_REPLYTO, "REPLYTO"}, {FIELD_EMAILID, "EMAILID"},
};

// The address texts a message borrows belong to the bags and to the reference (the physical
// name is the recipient of last resort), and the address scanner edits what it scans: it drops
// the parentheses of a list and ends the text after its last address. The session therefore
// scans private copies and hands the borrowed texts back untouched when it ends.
class PrivateAddressTexts {
 public:
  explicit PrivateAddressTexts(MessageBuffer* buffer) : buffer_(buffer) {}
  PrivateAddressTexts(const PrivateAddressTexts&) = delete;
  PrivateAddressTexts& operator=(const PrivateAddressTexts&) = delete;
  ~PrivateAddressTexts() {
    for (int32_t i = 0; i < kCount; ++i) {
      if (copies_[i] == nullptr) continue;
      message_field(buffer_->fields, kWireAddressFields[i].field) = originals_[i];
      task_free(copies_[i]);
    }
  }
  Status take() {
    for (int32_t i = 0; i < kCount; ++i) {
      char*& field = message_field(buffer_->fields, kWireAddressFields[i].field);
      if (field == nullptr) continue;
      int32_t n = wzstlen(field);
      auto* copy = static_cast<char*>(task_alloc(static_cast<uint32_t>(n) + 1));
      if (copy == nullptr) return RC_NOMEM;
      copy_bytes(copy, field, static_cast<size_t>(n) + 1);
      originals_[i] = field;
      copies_[i] = copy;
      field = copy;
    }
    return 0;
  }

 private:
  static constexpr int32_t kCount =
      static_cast<int32_t>(sizeof kWireAddressFields / sizeof kWireAddressFields[0]);
  MessageBuffer* buffer_;
  char* originals_[kCount] = {};
  char* copies_[kCount] = {};
};

// Gives back everything a session obtained, on every path: the socket's registration and the
// socket, then the working storage.
class SessionEnd {
 public:
  explicit SessionEnd(SmtpSession* session) : session_(session) {}
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;
  ~SessionEnd() {
    if (socket_open_) {
      smtp_farewell(session_);
      host::wqsureg(session_->socket);
      host::wqsclos(session_->socket);
    }
    if (session_->base64_output != nullptr) task_free(session_->base64_output);
    session_->base64_output = nullptr;
  }
  void socket_created() { socket_open_ = true; }

 private:
  SmtpSession* session_;
  bool socket_open_ = false;
};

// Takes the sender of MAIL FROM: the address of FROM, else of EMAILID, else the login name at
// the local domain. An address longer than the sender buffer is refused, never cut.
Status take_sender(MessageBuffer* buffer, const char* local_domain, char* sender,
                   int32_t* sender_len) {
  char* source = buffer->fields.from != nullptr ? buffer->fields.from : buffer->fields.emailid;
  if (source == nullptr) {
    *sender_len = SENDER_SIZE;
    return vxe_get_username(local_domain, sender, sender_len);
  }
  char address[ADDRESS_BUFFER_SIZE];
  int32_t address_len = 0;
  char* cursor = source;
  int32_t remaining = wzstlen(source);
  Status status = vxe_get_address(&cursor, &remaining, address, &address_len);
  if (status != 0) return status;
  if (address_len < 0 || address_len > SENDER_SIZE) {
    if (address_len < 0 || address_len > ADDRESS_BUFFER_SIZE) address_len = ADDRESS_BUFFER_SIZE;
    host::wrmksub(2, &address_len, 4, address, address_len);
    return RC_TOOLONG;
  }
  copy_bytes(sender, address, static_cast<size_t>(address_len));
  *sender_len = address_len;
  return 0;
}

// Sends a command made of a verb and an argument, then judges the reply.
Status command(SmtpSession* session, const char* verb, int32_t verb_len, const char* argument,
               int32_t argument_len, LineEnd end = LineEnd::crlf) {
  char text[SMTP_LINE_SIZE];
  // The arguments are the greeting name (at most 255 bytes) and the sender (at most 64).
  if (argument_len < 0 || verb_len + argument_len > SMTP_LINE_SIZE) return RC_TOOLONG;
  copy_bytes(text, verb, static_cast<size_t>(verb_len));
  if (argument_len > 0) copy_bytes(text + verb_len, argument, static_cast<size_t>(argument_len));
  Status status = smtp_send_line(session, text, verb_len + argument_len, end);
  if (status != 0) return status;
  return vxe_check_resp(session);
}

// MAIL FROM, RCPT TO for every recipient of TO and CC, and DATA, one command after another.
Status send_envelope(SmtpSession* session, MessageBuffer* buffer, const char* sender,
                     int32_t sender_len, const ExtensionPlan& plan) {
  session->phase = DialoguePhase::mail;
  Status status = plan.extended ? smtp_send_mail_from(session, sender, sender_len, plan)
                                : command(session, "MAIL FROM:<", 11, sender, sender_len,
                                          LineEnd::angle_crlf);
  if (status == 0 && plan.extended) status = vxe_check_resp(session);
  if (status != 0) return status;

  if (buffer->fields.to == nullptr) {
    log_message(MSG_NO_TO);
    return RC_NORCPT;
  }
  session->phase = DialoguePhase::rcpt;
  status = vxe_rcpt_to(buffer->fields.to, session);
  if (status != 0) return status;
  if (buffer->fields.cc != nullptr) {
    status = vxe_rcpt_to(buffer->fields.cc, session);
    if (status != 0 && !status_is(status, RC_NORCPT)) return status;
  }

  session->phase = DialoguePhase::data;
  return command(session, "DATA", 4, nullptr, 0);
}

Status deliver(EmailFile* file, SmtpSession* session) {
  MessageBuffer* buffer = file->buffer;
  LoginNameOnly login_name(buffer, smtp_login_possible());
  Status status = smtp_check_addresses(buffer);
  if (status != 0) return status;
  PrivateAddressTexts addresses(buffer);
  status = addresses.take();
  if (status != 0) return status;
  status = smtp_resolve_output_encoding(buffer, session);
  if (status != 0) return status;
  status = smtp_check_output_fidelity(buffer, session);
  if (status != 0) return status;

  char server[SERVER_TEXT_SIZE];
  char port_text[PORT_TEXT_SIZE];
  fill_bytes(server, 0, sizeof server);
  fill_bytes(port_text, 0, sizeof port_text);

  int32_t conversion_size = wztxc2b(SMTP_LINE_SIZE, PROTOCOL_ENCODING);
  if (conversion_size < session->conversion_size) conversion_size = session->conversion_size;
  if (conversion_size < SMTP_LINE_SIZE) conversion_size = SMTP_LINE_SIZE;
  HostBlock line(HostBlock::From::task, SMTP_LINE_SIZE + 1);
  HostBlock conversion(HostBlock::From::task, static_cast<uint32_t>(conversion_size));
  HostBlock boundary(HostBlock::From::task, SMTP_LINE_SIZE);
  if (!line || !conversion || !boundary) return RC_NOMEM;
  session->line = line.chars();
  session->conversion = conversion.chars();
  session->conversion_size = conversion_size;
  session->boundary = boundary.chars();
  session->wait_for_reply = 1;
  status = smtp_prepare_parts(buffer, session);  // every part read once, before connecting
  if (status != 0) return status;

  HostBlock sender(HostBlock::From::task, SENDER_SIZE);
  if (!sender) {
    log_message(MSG_NO_NAME_BUFFER);
    return RC_NOMEM;
  }

  char* text = server;
  int32_t server_len = SERVER_TEXT_SIZE;
  status = host::xyrcgef("EMAILHOST", 9, 0, 0, 0, &text, &server_len, 0, 0);
  if (status != 0) {
    log_message(MSG_NO_EMAILHOST);
    return status;
  }
  TlsSettings tls;
  status = smtp_read_tls_settings(&tls);
  if (status != 0) return status;
  text = port_text;
  int32_t port_len = PORT_TEXT_SIZE;
  int32_t port = 0;
  status = host::xyrcgef("EMAILPORT", 9, 0, 0, 0, &text, &port_len, 0, 0);
  if (status != 0 && tls.mode_given) {
    port = smtp_tls_default_port(tls);  // EMAILTLS names the port when EMAILPORT does not
  } else if (status != 0) {
    log_message(MSG_NO_EMAILPORT);
    return status;
  } else {
    int32_t used = 0;
    wzbbtol(port_text, port_len, 0, &used, &port, " -+0123456789");
  }
  status = smtp_read_helo_option(session);
  if (status != 0) return status;

  SessionEnd end(session);
  status = host::wqssock(1, 0x80000000u, 0, current_host_context(), &session->socket);
  if (status != 0) {
    log_message(MSG_NO_SOCKET);
    return status;
  }
  end.socket_created();
  status = smtp_enter_phase(session, DialoguePhase::connect);
  if (status != 0) return status;
  status = host::wqsconn(session->socket, server, server_len, 0, 0, port);
  if (status != 0) {
    log_message(MSG_NO_CONNECTION);
    return status;
  }
  const char* greeting_name = nullptr;
  int32_t greeting_name_len = 0;
  status = smtp_greeting_name(session, &greeting_name, &greeting_name_len);
  if (status != 0) return status;

  session->event_list = &session->read_event;
  host::wtgclr(&session->read_event);
  host::wqsrsoc(session->socket, &session->read_event);

  status = smtp_open_dialogue(session, tls, ServerName{server, server_len}, greeting_name,
                              greeting_name_len, smtp_option_asks("EMAILAUTH"));
  if (status != 0) return status;

  // Any TLS asked for is in place by now: the dialogue does not go on without it.
  status = smtp_authenticate(session, buffer,
                             AuthTarget{server, server_len, port, tls.mode != TlsMode::none,
                                        login_name.emailid()});
  if (status != 0) return status;

  int32_t sender_len = 0;
  status = take_sender(buffer, session->local_domain, sender.chars(), &sender_len);
  if (status != 0) return status;
  session->envelope_sender = sender.chars();
  session->envelope_sender_len = sender_len;
  ExtensionPlan plan;
  status = smtp_plan_extensions(session, buffer, sender.chars(), sender_len, &plan);
  if (status != 0) return status;
  status = plan.pipelining
               ? smtp_pipelined_envelope(session, buffer, sender.chars(), sender_len, plan)
               : send_envelope(session, buffer, sender.chars(), sender_len, plan);
  if (status != 0) return status;
  status = smtp_enter_phase(session, DialoguePhase::text);
  if (status != 0) return status;
  status = vxe_add_header(buffer, session);
  if (status != 0) return status;
  status = smtp_send_mime_and_body(file, buffer, session);
  if (status != 0) return status;
  if (buffer->attachments != nullptr || session->boundary_len > 0) {
    // A multipart body is always closed, also when ATTACH named no file. A part that could not
    // be written in full ends the connection before the final ".", so the server discards the
    // message instead of delivering it cut short.
    status = vxe_process_attach(buffer->attachments, session);
    if (status != 0) return status;
  }

  session->wait_for_reply = 1;
  session->phase = DialoguePhase::dot;
  status = command(session, ".", 1, nullptr, 0);
  if (status != 0) return status;
  session->phase = DialoguePhase::quit;
  command(session, "QUIT", 4, nullptr, 0);  // the message is accepted; the farewell is not judged
  return 0;
}

}  // namespace

Status vxesmtp(EmailFile* file, int32_t mode) {
  if (mode == REQUEST_NONE) return 0;
  if (file == nullptr) return RC_BADARG;
  file->aborted = 1;
  if (file->buffer == nullptr) return RC_BADARG;
  SmtpSession session;
  fill_bytes(&session, 0, sizeof session);
  session.file = file;
  Status status = deliver(file, &session);
  if (status == 0) file->aborted = 0;
  return status;
}

}  // namespace qor

extern "C" __attribute__((visibility("default"))) void vxesmtpterm() {}
