// The option table hostbag_varlist and the directive table putstmt_cmdlist, and the bag
// operations that walk them: keyword lookup, merge into the message buffer, clearing and
// release of bags and attachment lists, and the record-length rule.
#pragma once

#include <cstdint>

#include "access/records.h"

namespace qor {

enum KeywordKind : int32_t {
  KIND_SINGLE = 1,
  KIND_LIST = 2,
  KIND_ACTION = 3,
  KIND_DATA = 4,
  KIND_RECFM = 5,
  KIND_LRECL = 6,
  KIND_ENCODING = 7,
  KIND_OUTENCODING = 8,
  KIND_FLAGS = 9,
};

enum ActionCode : int32_t { ACTION_NEWMSG = 0, ACTION_SEND = 1, ACTION_ABORT = 2 };

// The Attachment field a keyword fills when it is used as a per-file attachment option.
enum AttachField : int32_t {
  ATTACH_NONE = -1,
  ATTACH_ENCODING,
  ATTACH_OUTENCODING,
  ATTACH_CONTENT_TYPE,
  ATTACH_EXT,
  ATTACH_NAME,
};

// Called after a value is stored: the value text and the reference to the bag pointer.
using KeywordHandler = Status (*)(char* value, EmailBag** bag);

struct KeywordRow {
  const char* keyword;  // null ends the table
  int32_t kind;
  int32_t merge_rule;   // 0 in every row
  int32_t field;        // FieldId, or the ActionCode for kind 3, or FIELD_NONE
  int32_t attach_text;  // AttachField
  int32_t attach_len;   // AttachField of the length (the same field)
  KeywordHandler handler;
};

extern const KeywordRow hostbag_varlist[];
extern const KeywordRow putstmt_cmdlist[];

const KeywordRow* yyechkbag(const char* text, int32_t length);
const KeywordRow* yyechkcmd(const char* text, int32_t length);
void yyeset_activebag(EmailFile* file);
void yyeclr_activebag(EmailFile* file);
void yyeclr_cmdbag(EmailFile* file);
void yyeclr_fbag(EmailFile* file);
void yyeclr_attachments(Attachment* first);
void yyerelease_hostbag(EmailBag* bag);
// Wipes the text of a field that holds a secret (EMAILPW) before it is released or replaced;
// the text of any other field is left as it is.
void wipe_secret_field(char* text, int32_t field);
int32_t yyeset_lrecl(int32_t open_lrecl, int32_t file_bag_lrecl, int32_t host_bag_lrecl);

// The text field and its length of an Attachment that an AttachField names, with its capacity.
char* attachment_text(Attachment* attachment, int32_t field, int32_t** length, int32_t* capacity);

}  // namespace qor
