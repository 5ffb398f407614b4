// Close of an open EMAIL file (slot 21): sends the current message unless it was aborted, ends
// the message layer's work, lowers the reference's open count and releases the command bag, the
// buffer, the file bag and the file record. Everything is released even when the send fails;
// the send's status is the close's result.
#include "access/operations.h"
#include "access/tables.h"
#include "frame/globals.h"
#include "mail/vxemail.h"

namespace qor {

Status yxeclose(EmailFile* file) {
  if (file == nullptr) return RC_BADARG;
  Status result = 0;
  if (file->aborted == 0) {
    yyeclr_activebag(file);
    yyeset_activebag(file);
    result = vxesend(file);
  }
  vxeclose(file);
  if (file->ref != nullptr) file->ref->open_count -= 1;
  yyeclr_activebag(file);
  if (file->cmd_bag != nullptr) {
    yyeclr_cmdbag(file);
    heap_free(file->cmd_bag);
    file->cmd_bag = nullptr;
  }
  heap_free(file->buffer);
  file->buffer = nullptr;
  yyeclr_fbag(file);
  heap_free(file);
  return result;
}

}  // namespace qor
