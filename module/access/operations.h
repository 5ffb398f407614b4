// The access-method operations that fill the operation vector, and the physical-name entry the
// host calls by name. Each returns a status.
#pragma once

#include <cstdint>

#include "access/records.h"
#include "frame/am_ops.h"

namespace qor {

// name must be a writable eight-byte buffer, because a blank one is handed to the host to be
// filled in.
Status yxeasgn(char* name, void* context, const char* access_method, const char* text,
               int32_t text_len, EmailBag* host_bag);
Status yxedasgn(char* name, void* context);
Status yxeexstl(char* name, void* context);
Status yxeexstp(char* name, void* context);
Status yxenext(FileRefEntry** cursor, char* name_out, void* context, const char** text_out,
               int32_t* text_len_out);
Status yxeinfo(EmailFile* file, const char* name, void* context, uint32_t items, int32_t unused,
               InfoRecord* info);
Status yxeinfsy(void* request, DeviceInfoRecord** record);
Status yxeinfsr(void* unused, DeviceInfoRecord* record);
// Once its arguments pass the null check, a failed open has already disposed of the block's file
// bag and nulled that word; after success the bag belongs to the file until yxeclose.
Status yxeopen(EmailFile** result, const char* name, void* context, OpenBlock* block);
Status yxewrite(EmailFile* file, const char* record, int32_t length, int32_t unused);
// A nonzero status from the send still leaves file released, so it must not be closed again.
Status yxeclose(EmailFile* file);
// Reads one option per call; pass the same bag pointer each time, null at first. Status 0 with a
// token count of 0 marks the end of the statement.
Status yxeparse(void* a, void* b, void* c, int32_t mode, void* token_source, int32_t* token_count,
                EmailBag** bag);
Status yxehbfr(void* a, void* b, EmailBag* bag);

// Frame operations (module/frame).
Status yxensup();
Status yxevalid(const char* name);
Status yxeflush(EmailFile* file);

}  // namespace qor

extern "C" qor::Status yxepname(const char* name, char* buffer);
