// The host kit's entries for the host services: one function per row of service_list.h, in
// namespace qor::kit::svc, with the signature the module calls. Each service group of the kit
// defines its own entries in its own source; the ones not yet defined answer
// HOST_RC_UNAVAILABLE (service_defaults.cpp).
#pragma once

#include <cstdint>

#include "frame/host_abi.h"
#include "frame/service_list.h"
#include "frame/status.h"

namespace qor::kit {

// The status a service answers when the kit does not provide it.
constexpr Status HOST_RC_UNAVAILABLE = status(0x800008FEu);
// Generic host failure of a service (bad argument, operating-system error).
constexpr Status HOST_RC_FAILED = status(0x800008FDu);
// Host status: a system option is not set.
constexpr Status HOST_RC_NOOPTION = status(0x80000880u);
// Host status: a name (encoding, key, reference) is not known.
constexpr Status HOST_RC_UNKNOWN = status(0x80000881u);
// Host status: a wait saw no input within the host's time-out.
constexpr Status HOST_RC_TIMEOUT = status(0x80000882u);
// Host status: the peer closed the connection.
constexpr Status HOST_RC_CLOSED = status(0x80000883u);
// Host status: TLS could not be started on a connection (the reason is the insert).
constexpr Status HOST_RC_TLS = status(0x80000888u);

namespace svc {
#define QOR_SERVICE_DECL(name, V, S, R, PARAMS, ARGS) R name PARAMS;
QOR_SERVICE_LIST(QOR_SERVICE_DECL)
#undef QOR_SERVICE_DECL
}  // namespace svc

}  // namespace qor::kit
