// The greeting command and the keyword table of the EHLO reply: smtp_greeting_plan,
// smtp_greet, ehlo_forget, ehlo_take_reply and the three look-ups.
//
// The reply to EHLO is read whole through the session's reply copy (up to EHLO_TEXT_SIZE bytes;
// a longer reply keeps its complete lines up to there) and parsed in place. A 500 or 502 to EHLO
// means the server does not know it; only when the plan allows it is HELO sent instead, since a
// server that cannot speak EHLO offers neither STARTTLS nor AUTH. Any other refusal, and a
// server that went away, end the greeting with the status of the reply.
#include "smtp/ehlo.h"

#include "frame/globals.h"
#include "smtp/host_options.h"
#include "smtp/smtp_session.h"
#include "util/util.h"

namespace qor {

namespace {

constexpr char VERB_EHLO[] = "EHLO ";
constexpr char VERB_HELO[] = "HELO ";
constexpr int32_t VERB_LEN = 5;

bool is_keyword_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Sends "VERB name" and judges the reply.
Status send_greeting(SmtpSession* session, const char* verb, const char* name, int32_t name_len) {
  char text[SMTP_LINE_SIZE];
  if (name_len < 0 || name_len > SMTP_LINE_SIZE - VERB_LEN) return RC_TOOLONG;
  copy_bytes(text, verb, VERB_LEN);
  if (name_len > 0) copy_bytes(text + VERB_LEN, name, static_cast<size_t>(name_len));
  Status status = smtp_send_line(session, text, VERB_LEN + name_len);
  if (status != 0) return status;
  return vxe_check_resp(session);
}

// Whether the reply kept in the line buffer says the command is not known (500, 502).
bool refused_as_unknown(const SmtpSession* session) {
  const char* line = session->line;
  if (session->line_len < 3 || line[0] != '5' || line[1] != '0') return false;
  if (line[2] != '0' && line[2] != '2') return false;
  return session->line_len == 3 || line[3] == ' ' || line[3] == '-';
}

// Takes one line of the reply (without its line end) as a keyword entry.
void take_line(EhloKeywords* table, int32_t at, int32_t length) {
  if (length <= 4 || table->count >= EHLO_KEYWORD_MAX) return;
  const char* line = table->text + at;
  int32_t name_end = 4;
  while (name_end < length && is_keyword_char(line[name_end])) ++name_end;
  if (name_end == 4) return;
  if (name_end < length && !is_blank(line[name_end]) && line[name_end] != '=') return;
  int32_t start = name_end < length ? name_end + 1 : length;
  while (start < length && is_blank(line[start])) ++start;
  int32_t end = length;
  while (end > start && is_blank(line[end - 1])) --end;
  EhloKeyword& entry = table->keywords[table->count++];
  entry.name_at = at + 4;
  entry.name_len = name_end - 4;
  entry.parameters_at = at + start;
  entry.parameters_len = end - start;
}

bool names(const EhloKeywords* table, const EhloKeyword& entry, const char* keyword) {
  return smtp_ascii_equal(table->text + entry.name_at, entry.name_len, keyword);
}

}  // namespace

GreetingPlan smtp_greeting_plan(bool tls_asked, bool auth_asked) {
  GreetingPlan plan;
  plan.may_fall_back = !tls_asked && !auth_asked;
  plan.extended = !plan.may_fall_back || smtp_option_is("EMAILEHLO", "YES");
  return plan;
}

Status smtp_greet(SmtpSession* session, const char* name, int32_t name_len, GreetingPlan plan) {
  EhloKeywords* table = &session->extensions;
  ehlo_forget(table);
  if (!plan.extended) return send_greeting(session, VERB_HELO, name, name_len);

  session->reply_copy = table->text;
  session->reply_copy_size = EHLO_TEXT_SIZE;
  session->reply_copy_len = 0;
  Status status = send_greeting(session, VERB_EHLO, name, name_len);
  int32_t captured = session->reply_copy_len;
  session->reply_copy = nullptr;
  session->reply_copy_size = 0;
  session->reply_copy_len = 0;
  if (status == 0) {
    ehlo_take_reply(table, table->text, captured);
    table->extended = 1;
    return 0;
  }
  ehlo_forget(table);
  if (!plan.may_fall_back || session->last_error != 0 || !refused_as_unknown(session)) {
    return status;
  }
  return send_greeting(session, VERB_HELO, name, name_len);
}

void ehlo_forget(EhloKeywords* table) {
  table->text_len = 0;
  table->count = 0;
  table->extended = 0;
}

void ehlo_take_reply(EhloKeywords* table, const char* reply, int32_t length) {
  if (length < 0) length = 0;
  if (length > EHLO_TEXT_SIZE) length = EHLO_TEXT_SIZE;
  if (reply != table->text && length > 0) copy_bytes(table->text, reply, static_cast<size_t>(length));
  table->text_len = length;
  table->count = 0;
  // The first line names the server; every complete line after it announces one keyword.
  int32_t line_start = 0;
  bool first = true;
  for (int32_t i = 0; i < length; ++i) {
    if (table->text[i] != '\n') continue;
    int32_t end = i;
    if (end > line_start && table->text[end - 1] == '\r') --end;
    if (!first) take_line(table, line_start, end - line_start);
    first = false;
    line_start = i + 1;
  }
}

bool ehlo_offers(const EhloKeywords* table, const char* keyword) {
  int32_t length = 0;
  return ehlo_parameters(table, keyword, &length) != nullptr;
}

const char* ehlo_parameters(const EhloKeywords* table, const char* keyword, int32_t* length) {
  for (int32_t i = 0; i < table->count; ++i) {
    const EhloKeyword& entry = table->keywords[i];
    if (!names(table, entry, keyword)) continue;
    if (length != nullptr) *length = entry.parameters_len;
    return table->text + entry.parameters_at;
  }
  if (length != nullptr) *length = 0;
  return nullptr;
}

bool ehlo_offers_parameter(const EhloKeywords* table, const char* keyword, const char* parameter) {
  for (int32_t i = 0; i < table->count; ++i) {
    const EhloKeyword& entry = table->keywords[i];
    if (!names(table, entry, keyword)) continue;
    const char* text = table->text + entry.parameters_at;
    int32_t at = 0;
    while (at < entry.parameters_len) {
      while (at < entry.parameters_len && is_blank(text[at])) ++at;
      int32_t start = at;
      while (at < entry.parameters_len && !is_blank(text[at])) ++at;
      if (at > start && smtp_ascii_equal(text + start, at - start, parameter)) return true;
    }
  }
  return false;
}

}  // namespace qor
