// The platform hooks of the Unix host that the message layer calls: hxeinit selects the external
// mailer as the transport, hxesend delivers through whatever transport the file has (exported for
// the host, without the abort check and the log of vxesend; like a send directive it merges the
// bags first, so that a field a data directive just cleared is not sent), hxeloginfo writes the delivery log
// (messages 16 to 20 of group 17: the send, then To, Cc, Subject and Attachments), and hxeterm,
// which has nothing to end on this host.
#include "access/tables.h"
#include "frame/globals.h"
#include "frame/services.h"
#include "unix/hxemail.h"

namespace qor {

namespace {

// The delivery log: one message per field, in this order, after the opening message.
constexpr int32_t LOG_SENT = 16;
constexpr int32_t LOG_TO = 17;
constexpr int32_t LOG_CC = 18;
constexpr int32_t LOG_SUBJECT = 19;
constexpr int32_t LOG_ATTACH = 20;

}  // namespace

Status hxeinit(EmailFile* file) {
  if (file != nullptr) file->transport = &hxepipe;
  return 0;
}

void hxeloginfo(MessageBuffer* buffer) {
  if (buffer == nullptr) return;
  host::ypmlog(MSG_GROUP_FILE, LOG_SENT, nullptr);
  host::ypmlog(MSG_GROUP_FILE, LOG_TO, buffer->fields.to);
  host::ypmlog(MSG_GROUP_FILE, LOG_CC, buffer->fields.cc);
  host::ypmlog(MSG_GROUP_FILE, LOG_SUBJECT, buffer->fields.subject);
  host::ypmlog(MSG_GROUP_FILE, LOG_ATTACH, buffer->fields.attach);
}

void hxeterm() {}

}  // namespace qor

QOR_EXPORT qor::Status hxesend(qor::EmailFile* file) {
  if (file == nullptr || file->transport == nullptr) return 0;
  qor::yyeclr_activebag(file);
  qor::yyeset_activebag(file);
  return file->transport(file, qor::REQUEST_DELIVER);
}
