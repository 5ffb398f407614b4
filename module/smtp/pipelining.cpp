// The pipelined envelope (smtp_pipelined_envelope, extensions.h): MAIL FROM, RCPT TO for every
// address of TO and then of CC, and DATA go out in one flush, and their replies are judged in the
// order the commands went, so one round trip replaces one per command.
//
// The outcome is the one-by-one dialogue's: a refused MAIL FROM ends it; a recipient refused for
// good is reported (the server's words, then the address) and the list goes on, while a refusal
// for now or a connection that failed ends it; a refusal among the TO recipients is returned
// once they are all judged, before CC; a refusal among CC is returned after CC; then the reply to
// DATA. The replies still owed after a failure are read (quietly) before the session ends, so
// its QUIT comes in step; when DATA had its 354 the connection closes without a ".", and the
// server discards the message. A TO list without an address is the plain dialogue's case: MAIL
// FROM is judged on its own and RC_NORCPT returned.
#include "frame/globals.h"
#include "frame/services.h"
#include "mail/vxemail.h"
#include "smtp/extensions.h"
#include "smtp/smtp_session.h"
#include "util/util.h"

namespace qor {

namespace {

constexpr char RCPT_VERB[] = "RCPT TO:<";
constexpr int32_t RCPT_VERB_LEN = static_cast<int32_t>(sizeof RCPT_VERB - 1);

// The addresses of one list, scanned from a copy of its text each time they are walked (the
// scanner edits what it scans, so the text is never scanned twice).
class AddressList {
 public:
  explicit AddressList(const char* list)
      : length_(list != nullptr ? wzstlen(list) : 0), list_(list),
        copy_(HostBlock::From::task, static_cast<uint32_t>(length_) + 1) {}
  bool ready() const { return list_ == nullptr || static_cast<bool>(copy_); }

  // Starts a walk over the addresses.
  void restart() {
    if (list_ == nullptr) return;
    copy_bytes(copy_.chars(), list_, static_cast<size_t>(length_) + 1);
    cursor_ = copy_.chars();
    remaining_ = length_;
  }
  // The next address; RC_ENDLIST after the last.
  Status next(char* address, int32_t* address_len) {
    if (list_ == nullptr) return RC_ENDLIST;
    Status status = vxe_get_address(&cursor_, &remaining_, address, address_len);
    if (status == 0 && (*address_len < 0 || *address_len > ADDRESS_BUFFER_SIZE)) {
      *address_len = ADDRESS_BUFFER_SIZE;
    }
    return status;
  }

 private:
  int32_t length_;
  const char* list_;
  HostBlock copy_;
  char* cursor_ = nullptr;
  int32_t remaining_ = 0;
};

// Sends RCPT TO for every address; the count of addresses sent in *count.
Status send_recipients(SmtpSession* session, AddressList& list, int32_t* count) {
  char address[ADDRESS_BUFFER_SIZE];
  char text[RCPT_VERB_LEN + ADDRESS_BUFFER_SIZE];
  int32_t address_len = 0;
  *count = 0;
  list.restart();
  for (;;) {
    Status status = list.next(address, &address_len);
    if (status_is(status, RC_ENDLIST)) return 0;
    if (status != 0) return status;
    copy_bytes(text, RCPT_VERB, RCPT_VERB_LEN);
    copy_bytes(text + RCPT_VERB_LEN, address, static_cast<size_t>(address_len));
    status = smtp_send_line(session, text, RCPT_VERB_LEN + address_len, LineEnd::angle_crlf);
    if (status != 0) return status;
    ++*count;
  }
}

// Judges the replies to the RCPT TO of the list: the status of the list as the one-by-one
// dialogue returns it (0, the last refusal for good, or what ended the list).
// *judged counts the replies taken.
Status judge_recipients(SmtpSession* session, AddressList& list, int32_t count, int32_t* judged) {
  char address[ADDRESS_BUFFER_SIZE];
  int32_t address_len = 0;
  RecipientRefusal refusal;
  refusal.status = 0;
  refusal.length = 0;
  *judged = 0;
  list.restart();
  for (int32_t i = 0; i < count; ++i) {
    Status status = list.next(address, &address_len);
    if (status != 0) return status;
    ++*judged;
    status = smtp_judge_rcpt(session, address, address_len, &refusal);
    if (status != 0) return status;
  }
  return smtp_recipient_refusal(&refusal);
}

// After a failure part-way, the `unread` replies still owed (the last of them DATA's) are read
// quietly, so that the failure's message stays and the dialogue is back in step for the QUIT
// of the session's ending. A 354 to DATA leaves the session inside the message text, where
// nothing more is said: the connection then closes without a ".", and the server drops the
// message. A connection that failed or is closing owes nothing more.
Status catch_up(SmtpSession* session, int32_t unread, Status outcome) {
  session->quiet_replies = 1;
  for (; unread > 0; --unread) {
    if (session->last_error != 0 || session->server_closing != 0) break;
    session->phase = unread == 1 ? DialoguePhase::data : DialoguePhase::rcpt;
    Status status = vxe_check_resp(session);
    if (unread == 1 && status == 0 && session->line_len > 0 && session->line[0] == '3') {
      session->phase = DialoguePhase::text;
    }
  }
  session->quiet_replies = 0;
  return outcome;
}

}  // namespace

Status smtp_pipelined_envelope(SmtpSession* session, MessageBuffer* buffer, const char* sender,
                               int32_t sender_len, const ExtensionPlan& plan) {
  AddressList to(buffer->fields.to);
  AddressList cc(buffer->fields.cc);
  if (!to.ready() || !cc.ready()) return RC_NOMEM;

  session->phase = DialoguePhase::mail;
  Status status = smtp_send_mail_from(session, sender, sender_len, plan);
  if (status != 0) return status;
  int32_t to_count = 0;
  status = send_recipients(session, to, &to_count);
  if (status != 0) return status;
  if (to_count == 0) {
    status = vxe_check_resp(session);
    return status != 0 ? status : RC_NORCPT;
  }
  int32_t cc_count = 0;
  status = send_recipients(session, cc, &cc_count);
  if (status != 0) return status;
  status = smtp_send_line(session, "DATA", 4);
  if (status != 0) return status;

  status = vxe_check_resp(session);  // MAIL FROM; the wait sends everything
  if (status != 0) return catch_up(session, to_count + cc_count + 1, status);
  session->phase = DialoguePhase::rcpt;
  int32_t judged = 0;
  status = judge_recipients(session, to, to_count, &judged);
  if (status != 0) return catch_up(session, to_count - judged + cc_count + 1, status);
  status = judge_recipients(session, cc, cc_count, &judged);
  if (status != 0) return catch_up(session, cc_count - judged + 1, status);
  session->phase = DialoguePhase::data;
  return vxe_check_resp(session);
}

}  // namespace qor
