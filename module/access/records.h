// The records shared by the reference layer, the message layer and the two transports:
// EmailBag (one set of message fields), FileRefEntry (one assigned reference), EmailFile (one
// open), MessageBuffer with its BodyLine list (the message being composed) and Attachment (one
// file named by an ATTACH value). Every record comes from the module's heap, zero-filled unless
// a routine says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/status.h"

namespace qor {

struct Attachment;

// The eleven text fields of a message, in this order, open both EmailBag and MessageBuffer; a
// FieldId names the same field in either record.
struct MessageFields {
  char* to;
  char* from;
  char* replyto;
  char* sender;
  char* cc;
  char* subject;
  char* attach;
  char* emailsys;
  char* emailid;
  char* emailpw;
  char* type;
};

enum FieldId : int32_t {
  FIELD_TO,
  FIELD_FROM,
  FIELD_REPLYTO,
  FIELD_SENDER,
  FIELD_CC,
  FIELD_SUBJECT,
  FIELD_ATTACH,
  FIELD_EMAILSYS,
  FIELD_EMAILID,
  FIELD_EMAILPW,
  FIELD_TYPE,
  FIELD_TEXT_COUNT,  // fields below are not texts
  FIELD_LRECL = FIELD_TEXT_COUNT,
  FIELD_RECFM,
  FIELD_ENCODING,
  FIELD_FLAGS,
  FIELD_NONE = -1,
};

inline char*& message_field(MessageFields& fields, int32_t id) {
  char** texts[FIELD_TEXT_COUNT] = {&fields.to,      &fields.from,     &fields.replyto,
                                    &fields.sender,  &fields.cc,       &fields.subject,
                                    &fields.attach,  &fields.emailsys, &fields.emailid,
                                    &fields.emailpw, &fields.type};
  return *texts[id];
}

struct EmailBag {
  MessageFields fields;
  int32_t lrecl;     // LRECL, 0 when not given
  int32_t recfm;     // 32 when RECFM was given
  int32_t encoding;  // host encoding number of ENCODING, 0 when not given
  int32_t flags;     // bit 0: the letter L
  int32_t keep;      // 1: the host owns the bag
  Attachment* attachments;
};

constexpr int32_t FLAG_LONG_LINES = 0x1;
constexpr int32_t RECFM_GIVEN = 32;

struct FileRefEntry {
  FileRefEntry* next;
  char name[8];
  char* text;
  int32_t text_len;
  EmailBag* host_bag;
  int32_t open_count;
};

struct MessageBuffer;
struct EmailFile;

using Transport = Status (*)(EmailFile* file, int32_t request);

constexpr int32_t REQUEST_DELIVER = 2;
constexpr int32_t REQUEST_NONE = 3;

struct EmailFile {
  char name[8];
  int32_t recfm;
  int32_t lrecl;
  int32_t encoding;
  int32_t flags;
  int32_t open_flags;
  int32_t aborted;
  EmailBag* file_bag;
  EmailBag* cmd_bag;
  MessageBuffer* buffer;
  Transport transport;
  FileRefEntry* ref;
};

// recfm bit: an empty record is dropped at write and body lines go out without line ends.
constexpr int32_t RECFM_RECORD_MODE = 2;

struct BodyLine {
  BodyLine* next;
  int32_t length;
  char text[4];  // `length` bytes follow; a line of length 0 holds one NUL byte
};

// A BodyLine block holds the link, the length, the text and four spare bytes: length + 12 bytes
// with 32-bit words; where a pointer takes 64 bits the link is wider, and so is the block.
constexpr uint32_t BODY_LINE_OVERHEAD = offsetof(BodyLine, text) + 4;
static_assert(sizeof(void*) != 4 || BODY_LINE_OVERHEAD == 12, "length + 12 bytes on i386");

struct MessageBuffer {
  MessageFields fields;
  BodyLine* first_line;
  BodyLine* last_line;
  int32_t total_bytes;
  int32_t line_count;
  int32_t longest_line;
  Attachment* attachments;
  int32_t encoding;
  int32_t flags;
  char charset[64];
  int32_t charset_len;
  // What the lines written so far hold (util/text_scan.h's TEXT_HAS_* bits), with LINES_CLASSIFIED
  // set by the first line vxewrite appends; 0 for a buffer whose lines came another way.
  int32_t line_kinds;
};

constexpr int32_t LINES_CLASSIFIED = 0x100;

struct Attachment {
  Attachment* next;
  char file[1024];
  int32_t file_len;
  char mail_name[1024];
  int32_t mail_name_len;
  char ext[1024];
  int32_t ext_len;
  char content_type[256];
  int32_t content_type_len;
  char name[1024];
  int32_t name_len;
  char encoding[256];
  int32_t encoding_len;
  int32_t encoding_id;
  char outencoding[256];
  int32_t outencoding_len;
  int32_t outencoding_id;
  char charset[64];
  int32_t charset_len;
  // What the SMTP road's reading before the connection found (smtp/part_scan.h); all 0 until then.
  int32_t scan_state;        // SCAN_* bits
  int32_t scan_last_length;  // bytes of the last record
  int64_t scan_records;      // records of a text part
  uint64_t scan_hash;        // of the records and their lengths
};

constexpr int32_t SCAN_DONE = 0x1;        // the part was opened (and a text part read) once
constexpr int32_t SCAN_ASCII = 0x2;       // every byte below 128
constexpr int32_t SCAN_PLAIN_SAFE = 0x4;  // no NUL, no line over 998 bytes once converted
constexpr int32_t SCAN_HOLDS_NUL = 0x8;   // some byte is NUL
constexpr int32_t SCAN_WIDE_TEXT = 0x10;  // begins with a UTF-16 or UTF-32 byte order mark
constexpr int32_t SCAN_WIDE32 = 0x20;     // ... and the mark is UTF-32's
constexpr int32_t SCAN_AS_BYTES = 0x40;   // text sent as base64 of its bytes, not as lines

}  // namespace qor
