// Server replies and recipients: vxe_check_resp judges the reply to the last command,
// smtp_poll takes a reply only when one has already arrived, vxe_smtp_error turns a refusal into
// a status with the server's words as the message insert, and vxe_rcpt_to announces the
// addresses of one recipient list. A refusal at RCPT time that is about the sender (an enhanced
// code X.1.7 or X.1.8, or a reply that names the sender and not the recipient) is reported
// against the sender and ends the list; a list's refusal leaves the server's words as the insert
// of the status it returns.
//
// One judgement reads one whole reply: every line up to the one whose code is followed by a
// blank (or by nothing), however many receives that takes. Bytes after it stay in the session's
// pending buffer for the next judgement, so a reply split across receives or sent together with
// the next one never shifts the dialogue. The first SMTP_LINE_SIZE bytes of the reply are kept in
// `line` for the message insert. A reply of more than REPLY_MAX_BYTES or REPLY_MAX_LINES, a line
// that does not begin with three digits, and a connection closed by the server are failures; the
// first and the last end the dialogue, so they are never taken as the refusal of one recipient.
// The first two say what was wrong, with the reply's first line, in the message.
#include "frame/globals.h"
#include "frame/services.h"
#include "mail/vxemail.h"
#include "smtp/smtp_session.h"
#include "util/util.h"

namespace qor {

namespace {

constexpr int32_t REPLY_MAX_BYTES = 64 * 1024;
constexpr int32_t REPLY_MAX_LINES = 100;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text of the next host message, unless the replies are judged quietly.
void prepare_insert(const SmtpSession* session, const char* text, int32_t n) {
  if (session->quiet_replies == 0) host::wrmksub(2, &n, 4, text, n);
}

// A refusal of the module's own with a fixed explanation as the message insert.
Status fail_with(const SmtpSession* session, const char* why) {
  prepare_insert(session, why, wzstlen(why));
  return RC_SMTPFAIL;
}

// A failure of the reply's form: the explanation, then the reply's first line as it came.
Status fail_with_line(const SmtpSession* session, const char* why) {
  char text[SMTP_LINE_SIZE];
  int32_t n = wzstlen(why);
  copy_bytes(text, why, static_cast<size_t>(n));
  for (int32_t i = 0; i < session->line_len && n < SMTP_LINE_SIZE; ++i) {
    if (session->line[i] == '\r' || session->line[i] == '\n') break;
    text[n++] = session->line[i];
  }
  prepare_insert(session, text, n);
  return RC_SMTPFAIL;
}

// The status of a refusal, with the reply as the insert unless the session judges quietly.
Status refusal_of(SmtpSession* session, const char* reply) {
  if (reply[0] == '4' && reply[1] == '2' && reply[2] == '1') session->server_closing = 1;
  if (session->quiet_replies == 0) return vxe_smtp_error(reply);
  int32_t aux = 0, code = 0;
  Status status = host::wzrlchr(reply, 3, 0, &aux, &code);
  if (status != 0) return status;
  return code == 421 ? RC_SMTP421 : RC_SMTPFAIL;
}

// Collects the bytes of one reply and knows when it is complete.
class ReplyReader {
 public:
  explicit ReplyReader(SmtpSession* session) : session_(session) { session_->line_len = 0; }

  bool done() const { return complete_ || failure_ != 0; }
  bool started() const { return total_ > 0; }
  // The connection closed or a reply ran past its bounds: nothing more can be read in step.
  bool dialogue_over() const { return over_; }

  // Takes the bytes of the pending buffer up to the end of the reply; the rest stays there.
  void take_pending() {
    int32_t used = 0;
    while (used < session_->pending_len && !done()) take(session_->pending[used++]);
    if (bad_code_) report_bad_code(used);
    if (failure_ != 0) used = session_->pending_len;  // the dialogue is over
    int32_t left = session_->pending_len - used;
    if (left > 0 && used > 0) move_bytes(session_->pending, session_->pending + used, left);
    session_->pending_len = left;
  }

  Status verdict() {
    if (failure_ != 0) return failure_;
    // The reply text without its last line end, terminated for the insert.
    int32_t n = session_->line_len;
    while (n > 0 && (session_->line[n - 1] == '\n' || session_->line[n - 1] == '\r')) --n;
    session_->line_len = n;
    session_->line[n] = '\0';
    if (session_->line[0] == '2' || session_->line[0] == '3') return 0;
    return refusal_of(session_, session_->line);
  }

  Status closed() {
    if (failure_ == 0) failure_ = fail_with(session_, "the server closed the connection");
    over_ = true;
    return failure_;
  }

 private:
  void take(char c) {
    if (++total_ > REPLY_MAX_BYTES) {
      failure_ = fail_with_line(session_, "the server's reply is longer than 64 KiB: ");
      over_ = true;
      return;
    }
    if (session_->line_len < SMTP_LINE_SIZE) session_->line[session_->line_len++] = c;
    if (session_->reply_copy != nullptr && session_->reply_copy_len < session_->reply_copy_size) {
      session_->reply_copy[session_->reply_copy_len++] = c;
    }
    if (column_ < 4) head_[column_] = c;
    ++column_;
    if (column_ == 3 && !(is_digit(head_[0]) && is_digit(head_[1]) && is_digit(head_[2]))) {
      bad_code();
      return;
    }
    if (c != '\n') return;
    if (column_ <= 3) {  // a line end before three digits
      bad_code();
      return;
    }
    if (++lines_ > REPLY_MAX_LINES) {
      failure_ = fail_with_line(session_, "the server's reply is longer than 100 lines: ");
      over_ = true;
      return;
    }
    if (!(column_ > 4 && head_[3] == '-')) complete_ = true;
    column_ = 0;
  }

  // A line without a three-digit code: the message shows the line as far as it has come.
  void bad_code() {
    bad_code_ = true;
    failure_ = RC_SMTPFAIL;
  }
  void report_bad_code(int32_t from) {
    for (int32_t i = from; i < session_->pending_len && session_->line_len < SMTP_LINE_SIZE; ++i) {
      if (session_->pending[i] == '\r' || session_->pending[i] == '\n') break;
      session_->line[session_->line_len++] = session_->pending[i];
    }
    failure_ = fail_with_line(session_, "the server's reply does not begin with a three-digit code: ");
  }

  SmtpSession* session_;
  int32_t total_ = 0;
  int32_t lines_ = 0;
  int32_t column_ = 0;  // bytes of the current line so far
  char head_[4] = {};
  bool complete_ = false;
  bool over_ = false;
  bool bad_code_ = false;
  Status failure_ = 0;
};

// Whether input has arrived on the session's socket; a failing look is returned.
Status input_arrived(SmtpSession* session, bool* arrived) {
  int32_t count = 0;
  int32_t* list = nullptr;
  *arrived = false;
  Status status = host::wqsgmsk(&count, &list);
  if (status != 0) return status;
  for (int32_t i = 0; i < count && list != nullptr; ++i) {
    if (list[i] == session->socket) *arrived = true;
  }
  if (list != nullptr) host::wqsfmsk(list);
  return 0;
}

// Waits for the session's input event; a failed event becomes the session's last error.
Status wait_for_input(SmtpSession* session) {
  Status waited = host::wtgwait(&session->wait_area, 1, 1, &session->event_list);
  if (waited == 0 && session->read_event.words[2] != 0) {
    session->last_error = session->read_event.words[1];
  }
  return session->last_error;
}

// Takes the bytes of one reply, from what is pending and from as many receives as it needs.
Status judge(SmtpSession* session, ReplyReader& reader) {
  if (session->pending_len > 0) {
    reader.take_pending();
    if (reader.done()) return reader.verdict();
  }
  // Every pass takes at least one byte or ends the judgement, and the reader fails past
  // REPLY_MAX_BYTES, so the passes are bounded; each wait is bounded by the host's time-out.
  for (int32_t pass = 0; pass <= REPLY_MAX_BYTES; ++pass) {
    bool waited = false;
    if (session->wait_for_reply == 0 && !reader.started()) {
      bool arrived = false;
      Status looked = input_arrived(session, &arrived);
      if (looked != 0) return looked;
      if (!arrived) return 0;  // nothing has come, and nothing is waited for
    } else {
      Status failed = wait_for_input(session);
      if (failed != 0) return failed;
      waited = true;
    }
    int32_t received = SMTP_LINE_SIZE;
    Status status = host::wqsrecv(session->socket, session->pending, &received, 0);
    if (status != 0) return status;
    if (waited) host::wtgclr(&session->read_event);
    if (received <= 0) return reader.closed();
    session->pending_len = received < SMTP_LINE_SIZE ? received : SMTP_LINE_SIZE;
    reader.take_pending();
    if (reader.done()) return reader.verdict();
  }
  return fail_with(session, "the reply does not end");
}

}  // namespace

Status vxe_check_resp(SmtpSession* session) {
  Status started = smtp_start_reply_bound(session);
  if (started != 0) return started;
  ReplyReader reader(session);
  Status status = judge(session, reader);
  // A closed connection or a runaway reply ends the dialogue for good: it becomes the last
  // error, which every later waited judgement returns without receiving.
  if (status != 0 && reader.dialogue_over() && session->last_error == 0) {
    session->last_error = status;
  }
  return status;
}

Status smtp_poll(SmtpSession* session) {
  session->wait_for_reply = 0;
  Status status = vxe_check_resp(session);
  session->wait_for_reply = 1;
  return status;
}

Status vxe_smtp_error(const char* reply) {
  int32_t aux = 0;
  int32_t code = 0;
  Status status = host::wzrlchr(reply, 3, 0, &aux, &code);
  if (status != 0) return status;
  int32_t n = wzstlen(reply);
  host::wrmksub(2, &n, 4, reply, n);
  switch (code) {
    case 421:
      return RC_SMTP421;
    case 450:
    case 451:
    case 452:
    case 552:
    case 554:
      return RC_SMTPBUSY;
    default:
      return RC_SMTPFAIL;
  }
}

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether the reply names `address` in angle brackets, in any letter case.
bool names_address(const char* reply, int32_t n, const char* address, int32_t address_len) {
  if (address == nullptr || address_len <= 0) return false;
  for (int32_t i = 0; i + address_len + 2 <= n; ++i) {
    if (reply[i] != '<' || reply[i + address_len + 1] != '>') continue;
    int32_t j = 0;
    while (j < address_len && fold(reply[i + 1 + j]) == fold(address[j])) ++j;
    if (j == address_len) return true;
  }
  return false;
}

// The enhanced status code X.1.7 or X.1.8 (the sender's mailbox or system is bad).
bool sender_status_code(const char* reply, int32_t n) {
  if (n < 9 || (reply[3] != ' ' && reply[3] != '-')) return false;
  const char* code = reply + 4;
  return (code[0] == '4' || code[0] == '5') && code[1] == '.' && code[2] == '1' &&
         code[3] == '.' && (code[4] == '7' || code[4] == '8') &&
         (n == 9 || code[5] == ' ' || code[5] == '\r' || code[5] == '\n');
}

// A refusal at RCPT time that is about the sender (a server that checks the sender only once a
// recipient is named): it blames the sender, not the recipient.
bool refuses_the_sender(const SmtpSession* session, const char* recipient, int32_t recipient_len) {
  const char* reply = session->line;
  int32_t n = session->line_len;
  if (sender_status_code(reply, n)) return true;
  return names_address(reply, n, session->envelope_sender, session->envelope_sender_len) &&
         !names_address(reply, n, recipient, recipient_len);
}

}  // namespace

Status smtp_judge_rcpt(SmtpSession* session, const char* address, int32_t address_len,
                       RecipientRefusal* refusal) {
  Status status = vxe_check_resp(session);
  if (status == 0) return 0;
  if (status_facility(status) != MSG_GROUP_MODULE || !status_is_error(status)) return status;
  // A server that went away refused nobody; the rest of the list cannot be announced.
  if (session->last_error != 0) return status;
  // Refused for good: report it with the server's words, then name the culprit. A refusal of
  // the sender holds for every recipient, so the list ends there.
  void* context = current_host_context();
  bool sender = refuses_the_sender(session, address, address_len);
  int32_t length = session->line_len < SMTP_LINE_SIZE ? session->line_len : SMTP_LINE_SIZE;
  refusal->length = length > 0 ? length : 0;
  copy_bytes(refusal->text, session->line, static_cast<size_t>(refusal->length));
  refusal->status = status;
  host::yprrlog(context, status);
  if (sender) {
    int32_t n = session->envelope_sender_len;
    host::wrmksub(2, &n, 4, session->envelope_sender, n);
    host::yprrlog(context, RC_BADADDR);
    return smtp_recipient_refusal(refusal);
  }
  host::wrmksub(2, &address_len, 4, address, address_len);
  host::yprrlog(context, RC_BADADDR);
  return 0;
}

Status smtp_recipient_refusal(RecipientRefusal* refusal) {
  if (refusal->status == 0) return 0;
  if (refusal->length > 0) host::wrmksub(2, &refusal->length, 4, refusal->text, refusal->length);
  return refusal->status;
}

Status vxe_rcpt_to(char* list, SmtpSession* session) {
  int32_t remaining = wzstlen(list);
  if (remaining == 0) return RC_NORCPT;
  char* cursor = list;
  char address[ADDRESS_BUFFER_SIZE];
  int32_t address_len = 0;
  Status status = vxe_get_address(&cursor, &remaining, address, &address_len);
  if (status != 0) return status;

  static constexpr char kCommand[] = "RCPT TO:<";
  constexpr int32_t command_len = sizeof kCommand - 1;
  char text[command_len + ADDRESS_BUFFER_SIZE];
  RecipientRefusal refusal;
  refusal.status = 0;
  refusal.length = 0;
  // Each address takes at least one byte of the list.
  for (int32_t limit = remaining + 1; limit >= 0; --limit) {
    if (address_len < 0 || address_len > ADDRESS_BUFFER_SIZE) address_len = ADDRESS_BUFFER_SIZE;
    copy_bytes(text, kCommand, command_len);
    copy_bytes(text + command_len, address, static_cast<size_t>(address_len));
    status = smtp_send_line(session, text, command_len + address_len, LineEnd::angle_crlf);
    if (status != 0) return status;
    status = smtp_judge_rcpt(session, address, address_len, &refusal);
    if (status != 0) return status;
    status = vxe_get_address(&cursor, &remaining, address, &address_len);
    if (status_is(status, RC_ENDLIST)) return smtp_recipient_refusal(&refusal);
    if (status != 0) return status;
  }
  return smtp_recipient_refusal(&refusal);
}

}  // namespace qor
