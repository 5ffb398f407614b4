// ServiceBoundary: the entry the module actually calls for a host service. The module is built
// without exceptions and its frames carry no unwind tables, so a C++ exception thrown by a
// service (std::bad_alloc from a std::string when memory runs out) must never leave the service:
// it would end the process in std::terminate with the module's work half done. Every vector slot
// holds ServiceBoundary<&svc::name>::call, which answers RC_NOMEM for an allocation failure,
// HOST_RC_FAILED for any other exception, and a null or zero result where the service returns no
// status.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "services.h"

namespace qor::kit {

template <typename R>
R service_failure(Status status) {
  if constexpr (std::is_same_v<R, int32_t>) {
    return status;
  } else if constexpr (std::is_void_v<R>) {
    return;
  } else {
    return R{};
  }
}

template <auto Entry>
struct ServiceBoundary;

template <typename R, typename... Args, R (*Entry)(Args...)>
struct ServiceBoundary<Entry> {
  static R call(Args... args) noexcept {
    try {
      return Entry(args...);
    } catch (const std::bad_alloc&) {
      return service_failure<R>(RC_NOMEM);
    } catch (...) {
      return service_failure<R>(HOST_RC_FAILED);
    }
  }
};

}  // namespace qor::kit
