// The host's fully qualified name: the system name when it holds a dot, else the resolver's
// canonical name of it when one comes within a bound, else the system name. The look-up runs on a
// thread of its own, so a slow or absent resolver costs a bounded wait; a program may start it as
// it begins (start_host_name_lookup) and find it done when it first needs the name. Nothing here
// needs a Host, so a program that links none of the host kit (the mailer) uses it too.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "qor/qualified_name.h"

namespace qor::kit {

namespace {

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

}  // namespace qor::kit
