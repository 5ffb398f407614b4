// The in-line directives: the actions !EM_NEWMSG!, !EM_SEND! and !EM_ABORT! (yyeactcmd), and
// the data directives that store a message field in the file's command bag (yyedatcmd), which
// beats the fields given at open and at assignment until it is cleared.
#include "access/directives.h"

#include "frame/globals.h"
#include "frame/services.h"
#include "mail/vxemail.h"
#include "util/util.h"

namespace qor {

namespace {

void remerge(EmailFile* file) {
  yyeclr_activebag(file);
  yyeset_activebag(file);
}

void keyword_inserts(const KeywordRow* row) {
  int32_t length = wzstlen(row->keyword);
  host::wrmksub(2, &length, 4, row->keyword, length);
}

bool is_address_field(int32_t field) {
  return field == FIELD_TO || field == FIELD_CC || field == FIELD_FROM || field == FIELD_REPLYTO;
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

}  // namespace

Status yyeactcmd(EmailFile* file, const KeywordRow* row) {
  switch (row->field) {
    case ACTION_NEWMSG:
      file->aborted = 0;
      vxeclrbf(file);
      yyeclr_cmdbag(file);
      remerge(file);
      return 0;
    case ACTION_SEND:
      file->aborted = 0;
      remerge(file);
      return vxesend(file);
    case ACTION_ABORT:
      file->aborted = 1;
      return 0;
    default:
      return RC_SYNTAX;
  }
}

Status yyedatcmd(EmailFile* file, const char* value, int32_t value_len, const KeywordRow* row) {
  while (value_len > 0 && value[0] == ' ') {
    ++value;
    --value_len;
  }
  if (file->cmd_bag == nullptr) {
    file->cmd_bag = static_cast<EmailBag*>(heap_alloc(sizeof(EmailBag)));
    if (file->cmd_bag == nullptr) return RC_NOMEM;
  }
  if (row->field == FIELD_NONE) {
    keyword_inserts(row);
    return RC_SYNTAX;
  }
  // The fields are terminated texts: a NUL inside the value would cut it short unseen.
  for (int32_t i = 0; i < value_len; ++i) {
    if (value[i] == '\0') {
      keyword_inserts(row);
      return RC_BADVALUE;
    }
  }
  char*& field = message_field(file->cmd_bag->fields, row->field);
  if (value_len == 0) {  // clears the field: the next merge takes it from the other bags again
    heap_free(field);
    field = nullptr;
    if (row->field == FIELD_ATTACH) {  // and the files parsed from it go with it
      yyeclr_attachments(file->cmd_bag->attachments);
      file->cmd_bag->attachments = nullptr;
    }
    return 0;
  }
  // An unquoted address is stored between single quotes, each single quote inside it doubled,
  // so that the scanners read o'brien as one address and not as the items o and brien.
  const bool wrap = is_address_field(row->field) && !is_quote(value[0]) && value[0] != '(';
  int32_t inner_quotes = 0;
  if (wrap) {
    for (int32_t i = 0; i < value_len; ++i) inner_quotes += value[i] == '\'' ? 1 : 0;
  }
  // The new value is obtained before the old one goes, so that a refused allocation leaves the
  // field as it was.
  HostBlock block(HostBlock::From::heap, static_cast<uint32_t>(value_len + inner_quotes) + 4);
  if (!block) return RC_NOMEM;
  char* stored = block.chars();
  if (wrap) {
    int32_t out = 0;
    stored[out++] = '\'';
    for (int32_t i = 0; i < value_len; ++i) {
      stored[out++] = value[i];
      if (value[i] == '\'') stored[out++] = '\'';
    }
    stored[out] = '\'';
  } else if (is_address_field(row->field) && is_quote(value[0]) && value_len > 1 &&
             value[1] == '(') {
    copy_bytes(stored, value, static_cast<size_t>(value_len));
    wzstrpq(stored, value_len);  // a quoted list keeps its parentheses
  } else {
    copy_bytes(stored, value, static_cast<size_t>(value_len));
  }
  heap_free(field);
  field = static_cast<char*>(block.release());
  if (row->handler == nullptr) return 0;
  Status status = row->handler(field, &file->cmd_bag);
  if (status_is(status, RC_BADVALUE)) keyword_inserts(row);
  return status;
}

}  // namespace qor
