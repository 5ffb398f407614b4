// Socket services of the host kit: wqssock, wqsconn, wqssend, wqsrecv, wqsrsoc, wqsureg,
// wqsgmsk, wqsfmsk and wqsclos over real TCP (the names of the local end are in
// host_identity.cpp).
//
// A handle names an entry of the host's socket table; the descriptor is made at connect, for
// the address family that getaddrinfo gives (IPv4 or IPv6). Connected sockets have TCP_NODELAY
// (the send buffer already gathers lines, so nothing should wait for delayed acknowledgements)
// and send and receive time-outs that follow the dialogue's phase (phase_timeouts.h), so no call
// blocks without end.
// Failures answer HOST_RC_FAILED, HOST_RC_TIMEOUT or HOST_RC_CLOSED; every descriptor is closed
// by wqsclos or, at the latest, when the host goes.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "phase_timeouts.h"
#include "qor/host.h"
#include "services.h"
#include "socket_table.h"
#include "tls_channel.h"
#include "qor/descriptor.h"

namespace qor::kit {

HostSocket::HostSocket() { unsent.reserve(SOCKET_SEND_BUFFER); }

HostSocket::~HostSocket() {
  if (holds_secret && !unsent.empty()) ::explicit_bzero(unsent.data(), unsent.size());
  tls.reset();  // its close_notify goes out on the descriptor
  if (fd >= 0) ::close(fd);
}

HostSocket* SocketTable::find(int32_t handle) {
  if (found_ != nullptr && handle == found_handle_) return found_;
  auto it = sockets.find(handle);
  if (it == sockets.end()) return nullptr;
  found_handle_ = handle;
  found_ = it->second.get();
  return found_;
}

void SocketTable::erase(std::map<int32_t, std::unique_ptr<HostSocket>>::iterator entry) {
  if (entry->second.get() == found_) found_ = nullptr;
  sockets.erase(entry);
}

SocketTable& socket_table() { return Host::current()->state<SocketTable>(); }

int reply_timeout_ms() {
  Host* host = Host::current();
  if (std::optional<std::string> text = host->option("EMAILTIMEOUT")) {
    char* end = nullptr;
    double seconds = std::strtod(text->c_str(), &end);
    if (end != text->c_str() && *end == '\0' && seconds > 0 && seconds < 86400) {
      int ms = static_cast<int>(seconds * 1000 + 0.5);
      return ms > 0 ? ms : 1;
    }
  }
  return host->config().reply_timeout_ms > 0 ? host->config().reply_timeout_ms : 60000;
}

namespace {

Status status_of_errno(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
      return HOST_RC_TIMEOUT;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
      return HOST_RC_CLOSED;
    default:
      return HOST_RC_FAILED;
  }
}

// Writes all of `bytes`; with `may_block` false, only what the kernel takes at once.
Status write_all(int fd, const char* bytes, size_t n, bool may_block) {
  size_t done = 0;
  while (done < n) {
    ssize_t sent = ::send(fd, bytes + done, n - done, MSG_NOSIGNAL | (may_block ? 0 : MSG_DONTWAIT));
    if (sent < 0) {
      if (errno == EINTR) continue;
      return status_of_errno(errno);
    }
    done += static_cast<size_t>(sent);
  }
  return 0;
}

using Descriptor = qor::Descriptor;

// Connects one address within the time-out; returns the connected descriptor or -1.
int connect_one(const addrinfo* address, int timeout_ms) {
  Descriptor fd(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         address->ai_protocol));
  if (fd.get() < 0) return -1;
  if (::connect(fd.get(), address->ai_addr, address->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return -1;
    pollfd waiting{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&waiting, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      if (ready == 0) errno = ETIMEDOUT;
      return -1;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
    if (error != 0) {
      errno = error;
      return -1;
    }
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd.release();
}


// Writes bytes of the dialogue on the socket (through its TLS channel once TLS has started): the
// one way out of the send buffer and of a send too large to gather.
Status write_out(HostSocket& socket, const char* bytes, size_t n) {
  Status result = socket.fd < 0         ? HOST_RC_FAILED
                  : past_deadline(socket) ? HOST_RC_TIMEOUT
                  : socket.tls            ? tls_write(*socket.tls, bytes, n)
                                          : write_all(socket.fd, bytes, n, true);
  if (Host* host = Host::current(); result == 0 && host != nullptr && host->config().on_bytes_sent) {
    host->config().on_bytes_sent(n);
  }
  socket.may_have_input = true;
  if (result != 0) socket.write_error = result;
  if (result == HOST_RC_TIMEOUT) report_timeout(socket);
  return result;
}

}  // namespace

Status flush_socket(HostSocket& socket) {
  if (socket.unsent.empty()) return 0;
  Status result = write_out(socket, socket.unsent.data(), socket.unsent.size());
  if (socket.holds_secret) ::explicit_bzero(socket.unsent.data(), socket.unsent.size());
  socket.holds_secret = false;
  socket.unsent.clear();
  return result;
}

namespace svc {

int32_t wqssock(int32_t, uint32_t, int32_t, void*, int32_t* socket) {
  if (socket == nullptr) return HOST_RC_FAILED;
  SocketTable& table = socket_table();
  int32_t handle = table.next_handle++;
  table.sockets[handle] = std::make_unique<HostSocket>();
  *socket = handle;
  return 0;
}

int32_t wqsconn(int32_t socket, const char* server, int32_t server_len, int32_t, int32_t,
                int32_t port) {
  HostSocket* entry = socket_table().find(socket);
  if (entry == nullptr || entry->fd >= 0 || server == nullptr || server_len <= 0 || port <= 0 ||
      port > 65535) {
    return HOST_RC_FAILED;
  }
  std::string name(server, static_cast<size_t>(server_len));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  // The failure's text names the server and the port, and why (for the user, not the module).
  std::string where = name + " port " + std::to_string(port) + ": ";
  if (int error = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
      error != 0) {
    Host::current()->set_inserts({where + ::gai_strerror(error)});
    return HOST_RC_UNKNOWN;
  }
  // A module that named the connect phase has its bound running; any other connects as before.
  int timeout = entry->reply_deadline ? wait_limit_ms(*entry) : reply_timeout_ms();
  if (timeout < 1) timeout = 1;
  int fd = -1;
  for (const addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next) {
    fd = connect_one(address, timeout);
  }
  int error = errno;
  ::freeaddrinfo(found);
  if (fd < 0) {
    Host::current()->set_inserts({where + std::strerror(error)});
    return HOST_RC_FAILED;
  }
  entry->fd = fd;
  entry->timeouts_ms = timeout;  // as connect_one set them
  entry->may_have_input = true;
  return 0;
}

// Flag 1 marks bytes that hold a secret (a login): the buffer is wiped once they are written.
int32_t wqssend(int32_t socket, const char* bytes, int32_t n, int32_t flags) {
  HostSocket* entry = socket_table().find(socket);
  if (entry == nullptr || entry->fd < 0 || n < 0 || (bytes == nullptr && n > 0)) {
    return HOST_RC_FAILED;
  }
  if (entry->write_error != 0) return entry->write_error;
  // A send of a buffer's worth or more with nothing gathered before it goes out as it lies:
  // copying it into the buffer would only pass it on whole.
  if (entry->unsent.empty() && static_cast<size_t>(n) >= SOCKET_SEND_BUFFER && (flags & 1) == 0) {
    return write_out(*entry, bytes, static_cast<size_t>(n));
  }
  if ((flags & 1) != 0) entry->holds_secret = true;
  entry->unsent.insert(entry->unsent.end(), bytes, bytes + n);
  if (entry->unsent.size() >= SOCKET_SEND_BUFFER) return flush_socket(*entry);
  return 0;
}

int32_t wqsrecv(int32_t socket, char* buffer, int32_t* length, int32_t) {
  HostSocket* entry = socket_table().find(socket);
  if (entry == nullptr || entry->fd < 0 || buffer == nullptr || length == nullptr ||
      *length <= 0) {
    return HOST_RC_FAILED;
  }
  // A failed flush is reported by the next send; a reply the peer sent before it went away is
  // still worth reading.
  flush_socket(*entry);
  entry->may_have_input = true;
  if (entry->tls) {
    size_t got = 0;
    Status status = tls_read(*entry->tls, buffer, static_cast<size_t>(*length), &got);
    *length = static_cast<int32_t>(got);
    return status;
  }
  ssize_t got;
  do {
    got = ::recv(entry->fd, buffer, static_cast<size_t>(*length), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    *length = 0;
    return status_of_errno(errno);
  }
  *length = static_cast<int32_t>(got);
  return 0;
}

int32_t wqsrsoc(int32_t socket, EventBlock* event) {
  HostSocket* entry = socket_table().find(socket);
  if (entry == nullptr || event == nullptr) return HOST_RC_FAILED;
  entry->event = event;
  return 0;
}

int32_t wqsureg(int32_t socket) {
  HostSocket* entry = socket_table().find(socket);
  if (entry == nullptr) return HOST_RC_FAILED;
  entry->event = nullptr;
  return 0;
}

// The sockets with input waiting. Only sockets on which something went out or came in since
// the last look can have new input worth a system call; the others are passed over.
int32_t wqsgmsk(int32_t* count, int32_t** list) {
  if (count == nullptr || list == nullptr) return HOST_RC_FAILED;
  *count = 0;
  *list = nullptr;
  SocketTable& table = socket_table();
  // A dialogue looks after every line it sends; mostly nothing went out since the last look.
  bool any = false;
  for (const auto& [handle, entry] : table.sockets) {
    if (entry->fd >= 0 && entry->may_have_input) {
      any = true;
      break;
    }
  }
  if (!any) return 0;
  std::vector<pollfd> looks;
  std::vector<HostSocket*> entries;
  std::vector<int32_t> handles;
  for (auto& [handle, entry] : table.sockets) {
    if (entry->fd < 0 || !entry->may_have_input) continue;
    looks.push_back({entry->fd, POLLIN, 0});
    entries.push_back(entry.get());
    handles.push_back(handle);
  }
  if (looks.empty()) return 0;
  int ready;
  do {
    ready = ::poll(looks.data(), looks.size(), 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return HOST_RC_FAILED;
  std::vector<int32_t> with_input;
  for (size_t i = 0; i < looks.size(); ++i) {
    // Over TLS a readable descriptor may hold records without application bytes.
    bool has_input = entries[i]->tls ? tls_input_ready(*entries[i]->tls) : looks[i].revents != 0;
    if (has_input) {
      with_input.push_back(handles[i]);
    } else {
      entries[i]->may_have_input = false;
    }
  }
  if (with_input.empty()) return 0;
  auto* out = static_cast<int32_t*>(std::malloc(with_input.size() * sizeof(int32_t)));
  if (out == nullptr) return HOST_RC_FAILED;
  std::memcpy(out, with_input.data(), with_input.size() * sizeof(int32_t));
  *count = static_cast<int32_t>(with_input.size());
  *list = out;
  return 0;
}

int32_t wqsfmsk(int32_t* list) {
  std::free(list);
  return 0;
}

int32_t wqsclos(int32_t socket) {
  SocketTable& table = socket_table();
  auto it = table.sockets.find(socket);
  if (it == table.sockets.end()) return HOST_RC_FAILED;
  HostSocket& entry = *it->second;
  // What is still buffered goes out if the peer takes it at once; a close never blocks.
  // Over TLS only the close_notify goes out.
  if (entry.fd >= 0 && !entry.tls && !entry.unsent.empty() && entry.write_error == 0) {
    write_all(entry.fd, entry.unsent.data(), entry.unsent.size(), false);
  }
  table.erase(it);
  return 0;
}

}  // namespace svc

}  // namespace qor::kit
