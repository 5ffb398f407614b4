// The option table hostbag_varlist and the directive table putstmt_cmdlist, and the bag
// operations that walk them: keyword lookup by abbreviation (the first row wins), the merge of
// the command, file and host bags into the message buffer, clearing and releasing bags and
// attachment lists (the text of a secret wiped before it goes), and the record-length rule.
// None of these fails; lookups return a row or null.
#include "access/tables.h"

#include "frame/globals.h"
#include "mail/vxemail.h"
#include "util/util.h"

namespace qor {

// Row order matters: lookups take the first row that begins with the given text, and rows that
// share a field stand next to each other.
extern const KeywordRow hostbag_varlist[] = {
    {"SUBJECT", KIND_SINGLE, 0, FIELD_SUBJECT, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"RECFM", KIND_RECFM, 0, FIELD_RECFM, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"LRECL", KIND_LRECL, 0, FIELD_LRECL, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"FLAGS", KIND_FLAGS, 0, FIELD_FLAGS, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"EMAILSYS", KIND_SINGLE, 0, FIELD_EMAILSYS, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"EMAILID", KIND_SINGLE, 0, FIELD_EMAILID, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"EMAILPW", KIND_SINGLE, 0, FIELD_EMAILPW, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"ENCODING", KIND_ENCODING, 0, FIELD_ENCODING, ATTACH_ENCODING, ATTACH_ENCODING, nullptr},
    {"OUTENCODING", KIND_OUTENCODING, 0, FIELD_NONE, ATTACH_OUTENCODING, ATTACH_OUTENCODING,
     nullptr},
    {"ATTACH", KIND_LIST, 0, FIELD_ATTACH, ATTACH_NONE, ATTACH_NONE, &vx_parse_attach},
    {"CC", KIND_LIST, 0, FIELD_CC, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"TO", KIND_LIST, 0, FIELD_TO, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"FROM", KIND_SINGLE, 0, FIELD_FROM, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"REPLYTO", KIND_LIST, 0, FIELD_REPLYTO, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"SENDER", KIND_SINGLE, 0, FIELD_SENDER, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"TYPE", KIND_SINGLE, 0, FIELD_TYPE, ATTACH_CONTENT_TYPE, ATTACH_CONTENT_TYPE, nullptr},
    {"CT", KIND_SINGLE, 0, FIELD_TYPE, ATTACH_CONTENT_TYPE, ATTACH_CONTENT_TYPE, nullptr},
    {"CONTENT_TYPE", KIND_SINGLE, 0, FIELD_TYPE, ATTACH_CONTENT_TYPE, ATTACH_CONTENT_TYPE,
     nullptr},
    {"CONTENT-TYPE", KIND_SINGLE, 0, FIELD_TYPE, ATTACH_CONTENT_TYPE, ATTACH_CONTENT_TYPE,
     nullptr},
    {"EXT", KIND_SINGLE, 0, FIELD_NONE, ATTACH_EXT, ATTACH_EXT, nullptr},
    {"EXTENSION", KIND_SINGLE, 0, FIELD_NONE, ATTACH_EXT, ATTACH_EXT, nullptr},
    {"NAME", KIND_SINGLE, 0, FIELD_NONE, ATTACH_NAME, ATTACH_NAME, nullptr},
    {nullptr, 0, 0, FIELD_NONE, ATTACH_NONE, ATTACH_NONE, nullptr},
};

extern const KeywordRow putstmt_cmdlist[] = {
    {"!EM_NEWMSG", KIND_ACTION, 0, ACTION_NEWMSG, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"!EM_SEND", KIND_ACTION, 0, ACTION_SEND, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"!EM_ABORT", KIND_ACTION, 0, ACTION_ABORT, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"!EM_SUBJECT", KIND_DATA, 0, FIELD_SUBJECT, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"!EM_ATTACH", KIND_DATA, 0, FIELD_ATTACH, ATTACH_NONE, ATTACH_NONE, &vx_parse_attach},
    {"!EM_CC", KIND_DATA, 0, FIELD_CC, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"!EM_TO", KIND_DATA, 0, FIELD_TO, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"!EM_FROM", KIND_DATA, 0, FIELD_FROM, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"!EM_REPLYTO", KIND_DATA, 0, FIELD_REPLYTO, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"!EM_SENDER", KIND_DATA, 0, FIELD_SENDER, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"!EM_CONTENTTYPE", KIND_DATA, 0, FIELD_TYPE, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"!EM_CT", KIND_DATA, 0, FIELD_TYPE, ATTACH_NONE, ATTACH_NONE, nullptr},
    {"!EM_TYPE", KIND_DATA, 0, FIELD_TYPE, ATTACH_CONTENT_TYPE, ATTACH_CONTENT_TYPE, nullptr},
    {"!EM_EXT", KIND_DATA, 0, FIELD_NONE, ATTACH_EXT, ATTACH_EXT, nullptr},
    {"!EM_EXTENSION", KIND_DATA, 0, FIELD_NONE, ATTACH_EXT, ATTACH_EXT, nullptr},
    {"!EM_NAME", KIND_DATA, 0, FIELD_NONE, ATTACH_NAME, ATTACH_NAME, nullptr},
    {nullptr, 0, 0, FIELD_NONE, ATTACH_NONE, ATTACH_NONE, nullptr},
};

namespace {

int32_t keyword_length(const char* keyword) {
  int32_t n = 0;
  while (keyword[n] != '\0') ++n;
  return n;
}

// The first row whose keyword begins with the text, compared without regard to case. A text
// longer than a keyword does not match it; an empty text matches the first row.
const KeywordRow* find_row(const KeywordRow* table, const char* text, int32_t length) {
  if (length < 0) length = 0;
  for (const KeywordRow* row = table; row->keyword != nullptr; ++row) {
    if (length > keyword_length(row->keyword)) continue;
    if (wzbcup(text, row->keyword, length) == 0) return row;
  }
  return nullptr;
}

bool is_text_field(const KeywordRow& row, bool directive) {
  if (row.field == FIELD_NONE || row.field >= FIELD_TEXT_COUNT || row.field < 0) return false;
  if (directive) return row.kind == KIND_DATA;
  return row.kind == KIND_SINGLE || row.kind == KIND_LIST;
}

// Takes each field of the bag that the buffer does not have yet; the buffer borrows the texts.
void take_fields(MessageBuffer* buffer, EmailBag* bag, const KeywordRow* table, bool directive) {
  if (buffer->attachments == nullptr) buffer->attachments = bag->attachments;
  for (const KeywordRow* row = table; row->keyword != nullptr; ++row) {
    if (!is_text_field(*row, directive)) continue;
    char*& merged = message_field(buffer->fields, row->field);
    if (merged == nullptr) merged = message_field(bag->fields, row->field);
  }
}

using Release = void (*)(void*);

// Releases every text field the table names, each once: a field is set to null as soon as it is
// released, so rows that share it find nothing more to release.
void release_fields(EmailBag* bag, const KeywordRow* table, bool directive, Release release) {
  for (const KeywordRow* row = table; row->keyword != nullptr; ++row) {
    if (!is_text_field(*row, directive)) continue;
    char*& text = message_field(bag->fields, row->field);
    if (text != nullptr) {
      wipe_secret_field(text, row->field);
      release(text);
      text = nullptr;
    }
  }
}

}  // namespace

const KeywordRow* yyechkbag(const char* text, int32_t length) {
  return find_row(hostbag_varlist, text, length);
}

const KeywordRow* yyechkcmd(const char* text, int32_t length) {
  return find_row(putstmt_cmdlist, text, length);
}

void yyeset_activebag(EmailFile* file) {
  MessageBuffer* buffer = file->buffer;
  if (buffer == nullptr) return;
  buffer->attachments = nullptr;
  if (file->cmd_bag != nullptr) take_fields(buffer, file->cmd_bag, putstmt_cmdlist, true);
  if (file->file_bag != nullptr) take_fields(buffer, file->file_bag, hostbag_varlist, false);
  FileRefEntry* ref = file->ref;
  if (ref != nullptr && ref->host_bag != nullptr) {
    take_fields(buffer, ref->host_bag, hostbag_varlist, false);
  }
  if (buffer->fields.to == nullptr && ref != nullptr) buffer->fields.to = ref->text;
  buffer->encoding = file->encoding;
  buffer->flags = file->flags;
}

void yyeclr_activebag(EmailFile* file) {
  MessageBuffer* buffer = file->buffer;
  if (buffer == nullptr) return;
  fill_bytes(&buffer->fields, 0, sizeof buffer->fields);
  buffer->attachments = nullptr;
}

void yyeclr_cmdbag(EmailFile* file) {
  EmailBag* bag = file->cmd_bag;
  if (bag == nullptr) return;
  release_fields(bag, putstmt_cmdlist, true, &heap_free);
  yyeclr_attachments(bag->attachments);
  fill_bytes(bag, 0, sizeof *bag);
}

void yyeclr_fbag(EmailFile* file) {
  EmailBag* bag = file->file_bag;
  if (bag == nullptr || bag->keep != 0) return;
  release_fields(bag, hostbag_varlist, false, &pool_free);
  yyeclr_attachments(bag->attachments);
  pool_free(bag);
  file->file_bag = nullptr;
}

void yyeclr_attachments(Attachment* first) {
  while (first != nullptr) {
    Attachment* next = first->next;
    heap_free(first);
    first = next;
  }
}

void wipe_secret_field(char* text, int32_t field) {
  if (field != FIELD_EMAILPW || text == nullptr) return;
  wipe_bytes(text, static_cast<size_t>(wzstlen(text)));
}

void yyerelease_hostbag(EmailBag* bag) {
  if (bag == nullptr) return;
  release_fields(bag, hostbag_varlist, false, &heap_free);
  yyeclr_attachments(bag->attachments);
  heap_free(bag);
}

int32_t yyeset_lrecl(int32_t open_lrecl, int32_t file_bag_lrecl, int32_t host_bag_lrecl) {
  constexpr int32_t kLongest = 1098304;
  const int32_t given[3] = {open_lrecl, file_bag_lrecl, host_bag_lrecl};
  int32_t chosen = 0;
  for (int32_t value : given) {
    if (value > 0) {
      chosen = value;
      break;
    }
  }
  if (chosen == 0) {
    for (int32_t value : given) {
      if (value < 0) {
        chosen = value;
        break;
      }
    }
  }
  if (chosen == 0) return 256;
  if (chosen < 0) chosen = chosen < -kLongest ? kLongest : -chosen;  // never negates INT32_MIN
  return chosen > kLongest ? kLongest : chosen;
}

char* attachment_text(Attachment* attachment, int32_t field, int32_t** length, int32_t* capacity) {
  switch (field) {
    case ATTACH_ENCODING:
      *length = &attachment->encoding_len;
      *capacity = sizeof attachment->encoding;
      return attachment->encoding;
    case ATTACH_OUTENCODING:
      *length = &attachment->outencoding_len;
      *capacity = sizeof attachment->outencoding;
      return attachment->outencoding;
    case ATTACH_CONTENT_TYPE:
      *length = &attachment->content_type_len;
      *capacity = sizeof attachment->content_type;
      return attachment->content_type;
    case ATTACH_EXT:
      *length = &attachment->ext_len;
      *capacity = sizeof attachment->ext;
      return attachment->ext;
    case ATTACH_NAME:
      *length = &attachment->name_len;
      *capacity = sizeof attachment->name;
      return attachment->name;
    default:
      return nullptr;
  }
}

}  // namespace qor
