// Open of an EMAIL reference (slot 11): checks the open block, finds the reference, creates the
// EmailFile and its MessageBuffer, resolves record length, encoding, record format and flags
// from the open block and the bags, merges the bags into the buffer and lets the message layer
// choose the transport. On any failure the reference's open count is unchanged and nothing the
// open obtained stays allocated.
#include "access/fileref.h"
#include "access/operations.h"
#include "access/tables.h"
#include "frame/globals.h"
#include "frame/services.h"
#include "mail/vxemail.h"

namespace qor {

namespace {

constexpr int32_t kProtocolEncoding = 12;

int32_t resolve_encoding(const OpenBlock& block, const EmailBag* file_bag,
                         const EmailBag* host_bag) {
  bool block_encodings = (block.open_flags & OPEN_FLAG_ENCODINGS) != 0;
  if (block_encodings && block.encoding != 0) return block.encoding;
  if (file_bag != nullptr && file_bag->encoding != 0) return file_bag->encoding;
  if (host_bag != nullptr && host_bag->encoding != 0) return host_bag->encoding;
  if (block_encodings && block.default_encoding != 0) return block.default_encoding;
  return kProtocolEncoding;
}

int32_t resolve_recfm(const OpenBlock& block, const EmailBag* file_bag, const EmailBag* host_bag) {
  int32_t recfm = block.record_format;
  if (file_bag != nullptr && file_bag->recfm != 0) recfm = file_bag->recfm;
  else if (host_bag != nullptr && host_bag->recfm != 0) recfm = host_bag->recfm;
  return recfm == 1 ? RECFM_GIVEN : recfm;
}

int32_t resolve_flags(const EmailBag* file_bag, const EmailBag* host_bag) {
  if (file_bag != nullptr && file_bag->flags != 0) return file_bag->flags;
  if (host_bag != nullptr && host_bag->flags != 0) return host_bag->flags;
  return 0;
}

// The open takes the file bag of the block: a failed open gives it back too (unless the host
// keeps it) and clears the block's word, so that the caller never releases it twice.
void give_back_file_bag(OpenBlock* block) {
  EmailFile holder{};
  holder.file_bag = static_cast<EmailBag*>(block->file_bag);
  yyeclr_fbag(&holder);
  block->file_bag = nullptr;
}

}  // namespace

Status yxeopen(EmailFile** result, const char* name, void* context, OpenBlock* block) {
  if (result == nullptr || block == nullptr) return RC_BADARG;
  *result = nullptr;
  Status status = 0;
  if ((block->open_flags & OPEN_FLAG_INPUT) != 0) status = RC_NOINPUT;
  else if ((block->open_flags & OPEN_FLAG_NOTSUPP) != 0) status = RC_NOTSUPP;
  AccessMethodAnchor* anchor = nullptr;
  if (status == 0) status = host::yxam2am(EMAIL_DEVICE, context, &anchor);
  FileRefEntry* ref = nullptr;
  if (status == 0) {
    ref = yyechkln(name, anchor);
    if (ref == nullptr) status = RC_NOTASSIGNED;
  }
  if (status == 0 && ref->open_count != 0) {
    int32_t length = ref->text_len;
    host::wrmksub(2, &length, 4, ref->text, length);
    status = RC_INUSE;
  }
  if (status != 0) {
    give_back_file_bag(block);
    return status;
  }

  HostBlock file_block(HostBlock::From::heap, sizeof(EmailFile));
  if (!file_block) {
    give_back_file_bag(block);
    return RC_NOMEM;
  }
  auto* file = static_cast<EmailFile*>(file_block.get());
  auto* file_bag = static_cast<EmailBag*>(block->file_bag);
  EmailBag* host_bag = ref->host_bag;
  copy_bytes(file->name, name, 8);
  file->ref = ref;
  file->open_flags = block->open_flags;
  file->file_bag = file_bag;
  file->lrecl = yyeset_lrecl(block->record_length, file_bag != nullptr ? file_bag->lrecl : 0,
                             host_bag != nullptr ? host_bag->lrecl : 0);
  block->record_length = file->lrecl;
  file->encoding = resolve_encoding(*block, file_bag, host_bag);
  block->encoding = 0;
  file->recfm = resolve_recfm(*block, file_bag, host_bag);
  file->flags = resolve_flags(file_bag, host_bag);

  HostBlock buffer_block(HostBlock::From::heap, sizeof(MessageBuffer));
  if (!buffer_block) {
    give_back_file_bag(block);
    return RC_NOMEM;
  }
  file->buffer = static_cast<MessageBuffer*>(buffer_block.get());
  yyeset_activebag(file);
  status = vxeopen(file);
  if (status != 0) {
    give_back_file_bag(block);
    return status;
  }
  ref->open_count += 1;
  buffer_block.release();
  *result = static_cast<EmailFile*>(file_block.release());
  return 0;
}

}  // namespace qor
