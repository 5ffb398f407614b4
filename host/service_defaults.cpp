// Weak entries for every host service: a service group that the kit does not provide answers
// HOST_RC_UNAVAILABLE (or null). The service groups of the kit override these with their own.
#include <type_traits>

#include "internal.h"
#include "services.h"

namespace qor::kit::svc {

namespace {

template <typename R>
R unavailable() {
  if constexpr (std::is_same_v<R, int32_t>) {
    return HOST_RC_UNAVAILABLE;
  } else {
    return R{};
  }
}

}  // namespace

#define QOR_SERVICE_WEAK(name, V, S, R, PARAMS, ARGS) \
  __attribute__((weak)) R name PARAMS { return unavailable<R>(); }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
QOR_SERVICE_LIST(QOR_SERVICE_WEAK)
#pragma GCC diagnostic pop
#undef QOR_SERVICE_WEAK

}  // namespace qor::kit::svc

namespace qor::kit {

// Without the encoding service group the GCB carries no descriptors.
__attribute__((weak)) void install_encoding_descriptors(Host&) {}

}  // namespace qor::kit
