// Access-method operations that are still being built answer "not supported".
#include "access/operations.h"

namespace qor {

// Each operation here ignores its arguments, touches no record and returns at once, so calls share
// no state and may come in any order.
Status yxeasgn(char*, void*, const char*, const char*, int32_t, EmailBag*) { return RC_NOTSUPP; }
Status yxedasgn(char*, void*) { return RC_NOTSUPP; }
Status yxeexstl(char*, void*) { return RC_NOTSUPP; }
Status yxeexstp(char*, void*) { return RC_NOTSUPP; }
// The cursor, name, text and length outputs stay as the caller set them, so the status must be
// tested before they are read.
Status yxenext(FileRefEntry**, char*, void*, const char**, int32_t*) { return RC_NOTSUPP; }
Status yxeinfo(EmailFile*, const char*, void*, uint32_t, int32_t, InfoRecord*) { return RC_NOTSUPP; }
Status yxeinfsy(void*, DeviceInfoRecord**) { return RC_NOTSUPP; }
Status yxeinfsr(void*, DeviceInfoRecord*) { return RC_NOTSUPP; }
Status yxeopen(EmailFile**, const char*, void*, OpenBlock*) { return RC_NOTSUPP; }
Status yxewrite(EmailFile*, const char*, int32_t, int32_t) { return RC_NOTSUPP; }
Status yxeclose(EmailFile*) { return RC_NOTSUPP; }
Status yxeparse(void*, void*, void*, int32_t, void*, int32_t*, EmailBag**) { return RC_NOTSUPP; }
Status yxehbfr(void*, void*, EmailBag*) { return RC_NOTSUPP; }

}  // namespace qor

// C linkage and default visibility export the symbol under its plain, unmangled name, which is why
// it stands outside the namespace; the buffer is left unwritten.
extern "C" __attribute__((visibility("default"))) qor::Status yxepname(const char*, char*) {
  return qor::RC_NOTSUPP;
}
