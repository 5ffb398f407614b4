// The program constructor qorvmail, which builds the access-method descriptor and its 45-slot
// operation vector, and the three trivial operations: not supported, validate and flush.
#include "access/operations.h"
#include "frame/am_ops.h"
#include "frame/globals.h"

namespace qor {

namespace {

// The constructor allocates descriptor and vector, and publishes the descriptor only once both are
// complete. Entries are stored under one generic function type, so a caller must cast each back to
// its real signature before calling it.
template <typename Fn>
void fill(AccessMethodOps* ops, int slot, Fn entry) {
  ops->slots[slot].zero = 0;
  ops->slots[slot].entry = reinterpret_cast<void (*)()>(entry);
}

}  // namespace

void qorvmail(void** descriptor_out, int32_t* status) {
  *descriptor_out = nullptr;
  auto* descriptor =
      static_cast<AccessMethodDescriptor*>(heap_alloc(sizeof(AccessMethodDescriptor)));
  if (descriptor == nullptr) {
    *status = RC_NOMEM;
    return;
  }
  copy_bytes(descriptor->tag, "AMEC", 4);
  copy_bytes(descriptor->name, "EMAIL   ", 8);
  auto* ops = static_cast<AccessMethodOps*>(heap_alloc(sizeof(AccessMethodOps)));
  if (ops == nullptr) {
    // The caller still sees a null descriptor here, so nobody else could release this block.
    heap_free(descriptor);
    *status = RC_NOMEM;
    return;
  }
  descriptor->ops = ops;
  // The refusing default goes in first; the fills below replace it, so they must follow this loop.
  for (int slot = 0; slot < 37; ++slot) fill(ops, slot, &yxensup);
  fill(ops, 0, &yxeasgn);
  fill(ops, 1, &yxedasgn);
  fill(ops, 2, &yxeexstl);
  fill(ops, 3, &yxeexstp);
  // Slot 4 is left empty rather than refusing with RC_NOTSUPP.
  ops->slots[4] = {};
  fill(ops, 6, &yxenext);
  fill(ops, 7, &yxevalid);
  fill(ops, 8, &yxeinfo);
  fill(ops, 9, &yxeinfsy);
  fill(ops, 10, &yxeinfsr);
  fill(ops, 11, &yxeopen);
  fill(ops, 19, &yxewrite);
  fill(ops, 20, &yxeflush);
  fill(ops, 21, &yxeclose);
  fill(ops, 30, &yxeparse);
  fill(ops, 36, &yxehbfr);
  *descriptor_out = descriptor;
  *status = 0;
}

Status yxensup() { return RC_NOTSUPP; }

// Looks at the first byte only, so the name must not be null.
Status yxevalid(const char* name) {
  return (name[0] == ' ' || name[0] == '\0') ? RC_BADNAME : 0;
}

Status yxeflush(EmailFile* file) { return file != nullptr ? 0 : RC_BADARG; }

}  // namespace qor
