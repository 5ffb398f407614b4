// The module's entry point and globals: mcn_main stores the host's two anchors and hands back
// the version record; nothing else in the module may run before it.
#include "frame/am_ops.h"
#include "frame/globals.h"

namespace qor {

Gcb* v_global_gcb_anchor = nullptr;
void* v_global_pidb_anchor = nullptr;

void himodcn();

}  // namespace qor

extern "C" const qor::VersionRecord vi_mcn;

// Data words the host may use; the module neither reads nor writes them.
extern "C" {
__attribute__((visibility("default"))) int32_t u_deve = 0;
__attribute__((visibility("default"))) int32_t u_devp = 0;
}

QOR_EXPORT const qor::VersionRecord* mcn_main(qor::Gcb* gcb, void* pidb) {
  qor::v_global_gcb_anchor = gcb;
  qor::v_global_pidb_anchor = pidb;
  qor::himodcn();
  return &vi_mcn;
}
