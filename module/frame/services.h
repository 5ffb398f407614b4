// Typed calls of the host services from inside the module.
//
// A call of service (V, S) sets byte V of the GCB's used-flags array, then calls entry S of
// vector V with the caller's arguments. The vector and slot numbers live in service_list.h only.
#pragma once

#include "frame/globals.h"
#include "frame/host_abi.h"
#include "frame/service_list.h"

namespace qor::host {

template <int V, int S, typename Fn>
struct Service;

template <int V, int S, typename R, typename... A>
struct Service<V, S, R(A...)> {
  static R call(A... args) {
    Gcb* gcb = v_global_gcb_anchor;
    gcb->used_flags[V] = 1;
    auto entry = reinterpret_cast<R (*)(A...)>(gcb->vectors[V][S]);
    return entry(args...);
  }
};

#define QOR_SERVICE_CALL(name, V, S, R, PARAMS, ARGS) \
  inline R name PARAMS { return Service<V, S, R PARAMS>::call ARGS; }
QOR_SERVICE_LIST(QOR_SERVICE_CALL)
#undef QOR_SERVICE_CALL

// The same services under the names some callers know them by.
inline int32_t xyrcgef(const char* name, int32_t name_len, int32_t a, int32_t b, int32_t c,
                       char** text, int32_t* text_len, int32_t d, int32_t e) {
  return yyrcgef(name, name_len, a, b, c, text, text_len, d, e);
}
inline int32_t xxrasgn(char* name, void* context, const char* device, const char* text,
                       int32_t text_len, void* options) {
  return yxrasgn(name, context, device, text, text_len, options);
}
inline int32_t xxropen(HostFile** file, char* name, void* context, OpenBlock* block) {
  return yxropen(file, name, context, block);
}
inline int32_t xxclose(HostFile* file) { return yxclose(file); }

}  // namespace qor::host
