// The MAIL FROM parameters and the refusals before MAIL (extensions.h): SIZE, 8BITMIME and
// SMTPUTF8 as the server's extended greeting offers them.
//
// SIZE: the size is estimated from the header fields and the body lines (base64 counted where
// the body surely goes as base64); it is declared when the message has no attachments, whose
// size is only known once they are read, and a message whose estimate (without attachments, a
// part of the whole) is larger than the server's limit is refused. BODY=8BITMIME is declared
// when the message may hold 8-bit text: a body byte of 128 or more, an output encoding of more
// than one byte per character, or an attachment (a text part goes as it is); declaring it for a
// message that turns out 7-bit does no harm. An address part with a byte of 128 or more needs
// SMTPUTF8: declared when offered, else the message is refused.
#include "smtp/extensions.h"

#include "frame/globals.h"
#include "frame/services.h"
#include "mail/list_scan.h"
#include "mail/vxemail.h"
#include "smtp/content_io.h"
#include "smtp/ehlo.h"
#include "smtp/smtp_session.h"
#include "util/util.h"

namespace qor {

namespace {

constexpr int64_t HEADER_ESTIMATE = 300;   // Date, Message-ID, MIME lines, header names
constexpr int64_t HEADER_LINE_OVERHEAD = 12;  // a header's name, colon, blank and CR LF
constexpr int32_t NUMBER_TEXT_SIZE = 24;

Status refuse(const char* why, const char* detail = nullptr, int32_t detail_len = 0) {
  char text[SMTP_LINE_SIZE];
  int32_t n = wzstlen(why);
  copy_bytes(text, why, static_cast<size_t>(n));
  if (detail != nullptr && detail_len > 0 && n + detail_len <= SMTP_LINE_SIZE) {
    copy_bytes(text + n, detail, static_cast<size_t>(detail_len));
    n += detail_len;
  }
  host::wrmksub(2, &n, 4, text, n);
  return RC_SMTPLIMIT;
}

int32_t number_text(int64_t value, char* out) {
  char digits[NUMBER_TEXT_SIZE];
  int32_t n = 0;
  uint64_t v = value > 0 ? static_cast<uint64_t>(value) : 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < NUMBER_TEXT_SIZE);
  for (int32_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

bool any_high_byte(const char* text, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
  }
  return false;
}

// The server's limit from the parameter of SIZE; 0 for none (absent, 0, or not a number).
int64_t size_limit(const SmtpSession* session) {
  int32_t length = 0;
  const char* text = ehlo_parameters(&session->extensions, "SIZE", &length);
  if (text == nullptr || length <= 0 || length > 18) return 0;
  int64_t limit = 0;
  for (int32_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    limit = limit * 10 + (text[i] - '0');
  }
  return limit;
}

bool surely_base64(const MessageBuffer* buffer, const SmtpSession* session) {
  const char* type = buffer->fields.type;
  int32_t type_len = type != nullptr ? wzstlen(type) : 0;
  if (type_len >= 2 && (type[0] == '\'' || type[0] == '"')) {  // as the option statement left it
    ++type;
    type_len -= 2;
  }
  int32_t target = session->conversion_target;
  return !smtp_content::is_textual_type(type, type_len) ||
         (target >= 1 && target <= 25 && target != PROTOCOL_ENCODING);
}

int64_t size_estimate(const MessageBuffer* buffer, const SmtpSession* session) {
  int64_t body = int64_t{buffer->total_bytes} + 2 * int64_t{buffer->line_count};
  if (surely_base64(buffer, session)) body = (body + 2) / 3 * 4 + (body / 57 + 1) * 2;
  int64_t headers = HEADER_ESTIMATE;
  const char* fields[] = {buffer->fields.to,      buffer->fields.cc,     buffer->fields.from,
                          buffer->fields.replyto, buffer->fields.sender, buffer->fields.subject};
  for (const char* field : fields) {
    if (field != nullptr) headers += wzstlen(field) + HEADER_LINE_OVERHEAD;
  }
  return headers + body;
}

bool may_be_8bit(const MessageBuffer* buffer, const SmtpSession* session) {
  if (buffer->attachments != nullptr || buffer->fields.attach != nullptr) return true;
  int32_t target = session->conversion_target;
  if (target < 1 || target > 25) return true;  // text of several bytes a character
  for (const BodyLine* line = buffer->first_line; line != nullptr; line = line->next) {
    if (any_high_byte(line->text, line->length)) return true;
  }
  return false;
}

// Whether an address of the list has a byte of 128 or more (display names do not count: they
// go out as encoded words). The list is scanned in a copy, as the scanner edits what it scans.
Status list_needs_utf8(const char* list, bool* needs) {
  if (list == nullptr || *needs) return 0;
  int32_t n = wzstlen(list);
  if (!any_high_byte(list, n)) return 0;
  ListScan scan(list, HostBlock::From::task);
  if (!scan.ready()) return RC_NOMEM;
  char address[ADDRESS_BUFFER_SIZE];
  int32_t address_len = 0;
  for (int32_t limit = scan.most_tokens(); limit > 0 && !*needs; --limit) {
    if (scan.next_address(address, &address_len) != 0) break;
    if (address_len > ADDRESS_BUFFER_SIZE) address_len = ADDRESS_BUFFER_SIZE;
    *needs = any_high_byte(address, address_len);
  }
  return 0;
}

class Parameters {
 public:
  explicit Parameters(ExtensionPlan* plan) : plan_(plan) {}
  void add(const char* text, int32_t n = -1) {
    if (n < 0) n = wzstlen(text);
    if (plan_->parameters_len + n > MAIL_PARAMETERS_SIZE) return;  // cannot happen: sized above
    copy_bytes(plan_->parameters + plan_->parameters_len, text, static_cast<size_t>(n));
    plan_->parameters_len += n;
  }

 private:
  ExtensionPlan* plan_;
};

}  // namespace

bool smtp_seven_bit_only(const SmtpSession* session) {
  return session->extensions.extended != 0 && !ehlo_offers(&session->extensions, "8BITMIME");
}

Status smtp_plan_extensions(const SmtpSession* session, const MessageBuffer* buffer,
                            const char* sender, int32_t sender_len, ExtensionPlan* plan) {
  fill_bytes(plan, 0, sizeof *plan);
  const EhloKeywords* offered = &session->extensions;
  if (offered->extended == 0) return 0;
  plan->extended = true;
  Parameters parameters(plan);

  const int64_t estimate = size_estimate(buffer, session);
  const int64_t limit = ehlo_offers(offered, "SIZE") ? size_limit(session) : 0;
  char number[NUMBER_TEXT_SIZE];
  if (limit > 0 && estimate > limit) {
    char text[2 * NUMBER_TEXT_SIZE + 8];
    int32_t n = number_text(estimate, text);
    copy_bytes(text + n, " > ", 3);
    n += 3;
    n += number_text(limit, text + n);
    return refuse("the message is larger than the server's SIZE limit (bytes): ", text, n);
  }
  if (ehlo_offers(offered, "SIZE") && buffer->attachments == nullptr &&
      buffer->fields.attach == nullptr) {
    parameters.add(" SIZE=");
    parameters.add(number, number_text(estimate, number));
  }
  if (ehlo_offers(offered, "8BITMIME") && may_be_8bit(buffer, session)) {
    parameters.add(" BODY=8BITMIME");
  }

  bool needs_utf8 = any_high_byte(sender, sender_len);
  const char* lists[] = {buffer->fields.to, buffer->fields.cc, buffer->fields.replyto,
                         buffer->fields.sender};
  for (const char* list : lists) {
    Status status = list_needs_utf8(list, &needs_utf8);
    if (status != 0) return status;
  }
  if (needs_utf8) {
    if (!ehlo_offers(offered, "SMTPUTF8")) {
      return refuse("an address has non-ASCII characters and the server does not offer SMTPUTF8");
    }
    parameters.add(" SMTPUTF8");
  }
  plan->pipelining = ehlo_offers(offered, "PIPELINING") && buffer->fields.to != nullptr;
  return 0;
}

Status smtp_send_mail_from(SmtpSession* session, const char* sender, int32_t sender_len,
                           const ExtensionPlan& plan) {
  static constexpr char kVerb[] = "MAIL FROM:<";
  constexpr int32_t verb_len = static_cast<int32_t>(sizeof kVerb - 1);
  char text[SMTP_LINE_SIZE];
  int32_t n = verb_len + sender_len + 1 + plan.parameters_len;
  if (sender_len < 0 || n > SMTP_LINE_SIZE) return RC_TOOLONG;
  copy_bytes(text, kVerb, verb_len);
  copy_bytes(text + verb_len, sender, static_cast<size_t>(sender_len));
  text[verb_len + sender_len] = '>';
  copy_bytes(text + verb_len + sender_len + 1, plan.parameters,
             static_cast<size_t>(plan.parameters_len));
  return smtp_send_line(session, text, n);
}

}  // namespace qor
