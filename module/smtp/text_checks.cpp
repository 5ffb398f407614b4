// The refusals of smtp_check_content: control characters and over-long texts in the subject,
// the content type and the attachment names and types, and content types that are not one
// well-formed type/subtype with well-formed parameters (content_type.h), or, for the body,
// a composite type. See text_checks.h.
#include "smtp/text_checks.h"

#include "frame/services.h"
#include "mail/vxemail.h"
#include "smtp/content_io.h"
#include "smtp/content_type.h"
#include "smtp/encoded_words.h"
#include "util/util.h"

namespace qor {

namespace {

using smtp_content::is_blank;
using smtp_content::is_control;

// Room for the value of the longest part header line: "      filename=" and two quotes, or
// "Content-Type: " and ";", each with CR LF, in the 1000-byte line.
constexpr int32_t NAME_LIMIT = SMTP_LINE_SIZE - 19;
constexpr int32_t TYPE_LIMIT = SMTP_LINE_SIZE - 17;
// A plain subject is folded only at its own blanks; a run without one must fit one line after
// "Subject: ".
constexpr int32_t SUBJECT_RUN_LIMIT = smtp_content::HEADER_LINE_LIMIT - 9;

Status refuse(const char* field, int32_t field_len) {
  host::wrmksub(2, nullptr, 0, field, field_len);
  return RC_BADVALUE;
}

bool holds_control(const char* text, int32_t n, bool tab_allowed) {
  for (int32_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\t' && tab_allowed) continue;
    if (is_control(c)) return true;
  }
  return false;
}

int32_t longest_run_without_blank(const char* text, int32_t n) {
  int32_t longest = 0;
  int32_t run = 0;
  for (int32_t i = 0; i < n; ++i) {
    run = is_blank(text[i]) ? 0 : run + 1;
    if (run > longest) longest = run;
  }
  return longest;
}

}  // namespace

Status smtp_check_content(MessageBuffer* buffer) {
  const char* subject = buffer->fields.subject;
  Status status = vxe_check_subject(subject);
  if (status != 0) return status;
  if (subject != nullptr && buffer->charset_len == 0) {
    int32_t n = wzstlen(subject);
    if (!smtp_content::needs_encoded_words(subject, n) &&
        longest_run_without_blank(subject, n) > SUBJECT_RUN_LIMIT) {
      return refuse("SUBJECT", 7);
    }
  }
  char* type = buffer->fields.type;
  if (type != nullptr) {
    int32_t n = wzstlen(type);
    if (holds_control(type, n, false) || n > TYPE_LIMIT) return refuse("TYPE", 4);
    // The quotes of the option go here, once (the body writer finds none left).
    if (n > 0 && (type[0] == '\'' || type[0] == '"')) n = wzstrpq(type, n);
    int32_t first = 0;
    while (first < n && is_blank(type[first])) ++first;
    if (first == n) {
      buffer->fields.type = nullptr;  // TYPE='' is no type: text/plain, as when it is absent
    } else {
      smtp_content::ContentTypeShape shape = smtp_content::content_type_shape(type, n);
      if (!shape.well_formed || shape.composite) return refuse("TYPE", 4);
    }
  }
  for (const Attachment* a = buffer->attachments; a != nullptr; a = a->next) {
    const char* name = a->mail_name_len > 0 ? a->mail_name : a->file;
    int32_t name_len = a->mail_name_len > 0 ? a->mail_name_len : a->file_len;
    if (holds_control(name, name_len, false) || name_len > NAME_LIMIT ||
        holds_control(a->content_type, a->content_type_len, false) ||
        a->content_type_len > TYPE_LIMIT ||
        (a->content_type_len > 0 &&
         !smtp_content::content_type_shape(a->content_type, a->content_type_len).well_formed)) {
      return refuse("ATTACH", 6);
    }
  }
  return 0;
}

}  // namespace qor
