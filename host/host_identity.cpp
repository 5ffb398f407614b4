// The names of the local end: wqshost (the host's own name, fully qualified when the system
// and its resolver know one), wqslocal (the local address of a connected socket as an address
// literal, for a greeting when the host has no qualified name) and wzuniqid (a text unique to
// one message, for Message-IDs).
//
// The resolver is asked once per host and never for long: the look-up runs on a thread of its
// own and is given up after QUALIFY_TIMEOUT_MS, so a machine whose resolver is slow or absent
// costs a bounded wait and falls back to the system name. A program may start the look-up as it
// begins (start_host_name_lookup), so that it runs while the program does its other work; the
// first question then waits for that one. Failures answer HOST_RC_FAILED.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "qor/identity.h"
#include "services.h"
#include "socket_table.h"

namespace qor::kit {

namespace {

constexpr int QUALIFY_TIMEOUT_MS = 1500;

struct HostNameState {
  std::optional<std::string> fixed;
  std::optional<std::string> looked_up;  // once per host
};

HostNameState& host_name_state() { return Host::current()->state<HostNameState>(); }

bool is_qualified(const std::string& name) {
  size_t dot = name.find('.');
  return dot != std::string::npos && dot > 0 && name.back() != '.';
}

// A look-up of the resolver's canonical name of one name, on a thread of its own. The thread
// owns its half of the shared state, so giving up on it leaves nothing dangling.
struct Lookup {
  std::string name;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::string canonical;
};

std::shared_ptr<Lookup> start_lookup(const std::string& name) {
  auto lookup = std::make_shared<Lookup>();
  lookup->name = name;
  try {
    std::thread([lookup] {
      addrinfo hints{};
      hints.ai_flags = AI_CANONNAME;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      std::string canonical;
      if (::getaddrinfo(lookup->name.c_str(), nullptr, &hints, &found) == 0) {
        if (found != nullptr && found->ai_canonname != nullptr) canonical = found->ai_canonname;
        ::freeaddrinfo(found);
      }
      std::lock_guard<std::mutex> hold(lookup->mutex);
      lookup->canonical = canonical;
      lookup->done = true;
      lookup->finished.notify_all();
    }).detach();
  } catch (const std::exception&) {
    return nullptr;
  }
  return lookup;
}

// The look-up a program started as it began (start_host_name_lookup), taken by the first
// question about the same name.
struct EarlyLookup {
  std::mutex mutex;
  std::shared_ptr<Lookup> lookup;
};

EarlyLookup& early_lookup() {
  static EarlyLookup* early = new EarlyLookup();  // kept to the end: a thread may outlive main
  return *early;
}

// The resolver's canonical name of `name`, or "" when it gives none in time.
std::string canonical_name(const std::string& name, int timeout_ms) {
  std::shared_ptr<Lookup> lookup;
  {
    EarlyLookup& early = early_lookup();
    std::lock_guard<std::mutex> hold(early.mutex);
    if (early.lookup && early.lookup->name == name) lookup = std::move(early.lookup);
    early.lookup.reset();
  }
  if (!lookup) lookup = start_lookup(name);
  if (!lookup) return "";
  std::unique_lock<std::mutex> hold(lookup->mutex);
  lookup->finished.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                            [&] { return lookup->done; });
  return lookup->done ? lookup->canonical : "";
}

// The system name, when it is not qualified already (only then is the resolver asked).
std::optional<std::string> name_to_qualify(std::string* system_name) {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  *system_name = name;
  if (system_name->empty() || is_qualified(*system_name)) return std::nullopt;
  return *system_name;
}

const std::string& own_name() {
  HostNameState& state = host_name_state();
  if (state.fixed) return *state.fixed;
  if (!state.looked_up) state.looked_up = qualified_host_name(QUALIFY_TIMEOUT_MS);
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

std::string qualified_host_name(int timeout_ms) {
  std::string system_name;
  std::optional<std::string> asked = name_to_qualify(&system_name);
  if (!asked) return system_name;
  std::string canonical = canonical_name(*asked, timeout_ms);
  return is_qualified(canonical) ? canonical : system_name;
}

void start_host_name_lookup() {
  {
    EarlyLookup& early = early_lookup();
    std::lock_guard<std::mutex> hold(early.mutex);
    if (early.lookup) return;  // under way already
  }
  std::string system_name;
  std::optional<std::string> asked = name_to_qualify(&system_name);
  if (!asked) return;
  std::shared_ptr<Lookup> lookup = start_lookup(*asked);
  EarlyLookup& early = early_lookup();
  std::lock_guard<std::mutex> hold(early.mutex);
  early.lookup = std::move(lookup);
}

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
