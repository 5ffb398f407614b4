// The message body buffer and the transport of an open file: the choice of transport at open
// (vxeopen, vx_check_emailsys: SMTP spoken by the module itself, else the external mailer), the
// body lines (vxewrite appends, vxeclrbf empties), the send (vxesend calls the transport and logs
// the delivery), the end of an open (vxeclose), and vxe_get_emailid, which has no stored sender
// identity to offer.
//
// Appending fails only for want of memory (RC_NOMEM), and then leaves the buffer as it was. A
// send returns the transport's status unchanged; the buffered lines stay for a later send.
#include <cstddef>

#include "frame/globals.h"
#include "frame/services.h"
#include "mail/vxemail.h"
#include "smtp/vxesmtp.h"
#include "unix/hxemail.h"
#include "util/text_scan.h"
#include "util/util.h"

namespace qor {

namespace {

constexpr int32_t EMAILSYS_VALUE_SIZE = 1024;
constexpr char EMAILSYS_OPTION[] = "EMAILSYS";
constexpr char SMTP_NAME[] = "SMTP";
constexpr int32_t SMTP_NAME_LEN = 4;

// Length of a terminated text, or `limit` + 1 when it runs past `limit` bytes.
int32_t length_up_to(const char* text, int32_t limit) {
  int32_t n = 0;
  while (n <= limit && text[n] != 0) ++n;
  return n;
}

bool names_smtp(const char* value, int32_t length) {
  return length == SMTP_NAME_LEN && wzbcup(value, SMTP_NAME, SMTP_NAME_LEN) == 0;
}

}  // namespace

Status vx_check_emailsys(EmailFile* file) {
  if (file == nullptr) return RC_EMAILSYS;

  const char* per_file = file->buffer != nullptr ? file->buffer->fields.emailsys : nullptr;
  if (per_file != nullptr) {
    int32_t length = length_up_to(per_file, EMAILSYS_VALUE_SIZE);
    if (length > EMAILSYS_VALUE_SIZE) return RC_EMAILSYS;
    return names_smtp(per_file, length) ? 0 : RC_EMAILSYS;
  }

  // The host's system option: a missing or unreadable one selects the mailer.
  char value[EMAILSYS_VALUE_SIZE];
  char* text = value;
  int32_t length = EMAILSYS_VALUE_SIZE;
  Status rc = host::yyrcgef(EMAILSYS_OPTION, sizeof EMAILSYS_OPTION - 1, 0, 0, 0, &text, &length,
                            0, 0);
  if (rc != 0 || length <= 0 || length > EMAILSYS_VALUE_SIZE) return RC_EMAILSYS;
  return names_smtp(text, length) ? 0 : RC_EMAILSYS;
}

Status vxeopen(EmailFile* file) {
  if (file == nullptr) return 0;
  if (vx_check_emailsys(file) == 0) {
    file->transport = &vxesmtp;
  } else {
    hxeinit(file);
  }
  return 0;
}

Status vxewrite(EmailFile* file, const char* text, int32_t length) {
  if (file == nullptr || file->buffer == nullptr || length < 0 ||
      (length > 0 && text == nullptr)) {
    return RC_BADARG;
  }
  MessageBuffer* buffer = file->buffer;
  // The counters are 32-bit: a body that would pass them cannot be held.
  if (length > INT32_MAX - static_cast<int32_t>(BODY_LINE_OVERHEAD) ||
      length > INT32_MAX - buffer->total_bytes || buffer->line_count == INT32_MAX) {
    return RC_NOMEM;
  }
  // Where a pointer is wider than 32 bits the text starts past the 12 bytes of overhead, and
  // the NUL byte of an empty line must still lie inside the block.
  uint32_t size = static_cast<uint32_t>(length) + BODY_LINE_OVERHEAD;
  if (size < offsetof(BodyLine, text) + 1) size = offsetof(BodyLine, text) + 1;
  auto* line = static_cast<BodyLine*>(heap_alloc(size, ALLOC_FILLED));
  if (line == nullptr) return RC_NOMEM;

  if (length > 0) {
    copy_bytes(line->text, text, static_cast<size_t>(length));
  } else {
    line->text[0] = 0;
  }
  line->length = length;
  line->next = nullptr;

  if (buffer->line_count == 0) {
    buffer->first_line = line;
  } else {
    buffer->last_line->next = line;
  }
  buffer->last_line = line;
  // Classified while the line is still at hand, so the send needs no pass of its own over the
  // body to choose its transfer encoding and the lines that go out as they are.
  int32_t kinds = classify_text(line->text, length);
  buffer->line_kinds = (buffer->line_count == 0 ? LINES_CLASSIFIED : buffer->line_kinds) | kinds;
  buffer->line_count += 1;
  buffer->total_bytes += length;
  if (length > buffer->longest_line) buffer->longest_line = length;
  return 0;
}

void vxeclrbf(EmailFile* file) {
  if (file == nullptr || file->buffer == nullptr || file->buffer->first_line == nullptr) return;
  MessageBuffer* buffer = file->buffer;
  BodyLine* line = buffer->first_line;
  while (line != nullptr) {
    BodyLine* next = line->next;
    heap_free(line);
    line = next;
  }
  buffer->first_line = nullptr;
  buffer->last_line = nullptr;
  buffer->total_bytes = 0;
  buffer->line_count = 0;
  buffer->longest_line = 0;
  buffer->line_kinds = 0;
}

Status vxesend(EmailFile* file) {
  if (file == nullptr || file->aborted != 0) return 0;
  Status rc = file->transport != nullptr ? file->transport(file, REQUEST_DELIVER) : 0;
  if (rc != 0) {
    hxeterm();
    return rc;
  }
  hxeloginfo(file->buffer);
  return 0;
}

Status vxeclose(EmailFile* file) {
  hxeterm();
  vxeclrbf(file);
  return 0;
}

Status vxe_get_emailid(char*, int32_t*) { return RC_EMAILSYS; }

}  // namespace qor
