// The names of the local end: wqshost (the host's own name, fully qualified when the system
// and its resolver know one), wqslocal (the local address of a connected socket as an address
// literal, for a greeting when the host has no qualified name) and wzuniqid (a text unique to
// one message, for Message-IDs).
//
// The qualified name is looked up once per host, within QUALIFIED_NAME_WAIT_MS
// (qor/qualified_name.h); a program may have started that look-up as it began. Failures answer
// HOST_RC_FAILED.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "qor/identity.h"
#include "services.h"
#include "socket_table.h"

namespace qor::kit {

namespace {

struct HostNameState {
  std::optional<std::string> fixed;
  std::optional<std::string> looked_up;  // once per host
};

HostNameState& host_name_state() { return Host::current()->state<HostNameState>(); }

const std::string& own_name() {
  HostNameState& state = host_name_state();
  if (state.fixed) return *state.fixed;
  if (!state.looked_up) state.looked_up = qualified_host_name(QUALIFIED_NAME_WAIT_MS);
  return *state.looked_up;
}

// Copies a text and its terminator; HOST_RC_FAILED when it is empty or does not fit.
Status copy_out(const std::string& text, char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return HOST_RC_FAILED;
  if (text.empty() || text.size() + 1 > static_cast<size_t>(size)) return HOST_RC_FAILED;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 0;
}

}  // namespace

void set_fixed_host_name(Host& host, const std::string& name) {
  host.state<HostNameState>().fixed = name;
}

void clear_fixed_host_name(Host& host) { host.state<HostNameState>().fixed.reset(); }

namespace svc {

int32_t wqshost(char* buffer, int32_t size) { return copy_out(own_name(), buffer, size); }

int32_t wqslocal(int32_t socket, char* buffer, int32_t size) {
  HostSocket* entry = socket_table().find(socket);
  if (entry == nullptr || entry->fd < 0) return HOST_RC_FAILED;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(entry->fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return HOST_RC_FAILED;
  }
  char text[INET6_ADDRSTRLEN] = {};
  std::string literal;
  if (local.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return HOST_RC_FAILED;
    literal = "[" + std::string(text) + "]";
  } else if (local.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&local);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      if (::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text) == nullptr) {
        return HOST_RC_FAILED;
      }
      literal = "[" + std::string(text) + "]";
    } else {
      if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) {
        return HOST_RC_FAILED;
      }
      literal = "[IPv6:" + std::string(text) + "]";
    }
  } else {
    return HOST_RC_FAILED;
  }
  return copy_out(literal, buffer, size);
}

int32_t wzuniqid(char* buffer, int32_t size) {
  uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // No entropy to be had: the clock's nanoseconds still tell two messages apart.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    random = static_cast<uint64_t>(now.tv_nsec) * 2654435761u;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%lld.%ld.%016llx", static_cast<long long>(std::time(nullptr)),
                static_cast<long>(::getpid()), static_cast<unsigned long long>(random));
  return copy_out(text, buffer, size);
}

}  // namespace svc

}  // namespace qor::kit
