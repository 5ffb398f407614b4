// The in-process server peer of the fuzz targets.
#include "fake_peer.h"

#include <cstdlib>
#include <cstring>

#include "fuzz_host.h"
#include "services.h"

namespace qor::fuzz {

namespace {

// The count covers the peer's whole life, not one connection: 199999 waits pass and the 200000th
// aborts the run.
constexpr long MAX_WAITS = 200000;
// Tested before an append, so the send that crosses the cap is still kept whole. Later sends
// succeed but leave no trace in sent().
constexpr size_t MAX_SENT = 1 << 20;

// The first word is the posted flag that wtgwait looks at, the second carries the outcome, and the
// third is 1 for any status other than 0.
void post(EventBlock* event, Status status) {
  event->words[0] = 1;
  event->words[1] = status;
  event->words[2] = status != 0 ? 1 : 0;
}

}  // namespace

// The service entries are static functions with no argument for a peer, so they find their state
// here. That is why only one peer may exist at a time.
FakePeer* FakePeer::current_ = nullptr;

// An empty input keeps the defaults: whole receives, then a close. A first byte of 0x45 gives
// pieces of 5 bytes and silence at the end; a lone 0x80 refuses the connect, while 0x80 with bytes
// after it does not.
PeerScript script_from_input(const uint8_t* data, size_t size) {
  PeerScript script;
  if (size == 0) return script;
  script.piece = data[0] & 0x3F;
  script.close_at_end = (data[0] & 0x40) == 0;
  script.server_bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  script.refuse_connect = (data[0] & 0x80) != 0 && size == 1;
  return script;
}

// The peer must be made before the module opens a socket, since a handle from another socket
// service would be unknown to the table here.
FakePeer::FakePeer(kit::Host& host, PeerScript script) : script_(std::move(script)) {
  check(current_ == nullptr, "one fake peer at a time");
  current_ = this;
  host.set_service_fn(443, 26, &wqssock);
  host.set_service_fn(443, 5, &wqsconn);
  host.set_service_fn(443, 25, &wqssend);
  host.set_service_fn(443, 23, &wqsrecv);
  host.set_service_fn(443, 24, &wqsrsoc);
  host.set_service_fn(443, 29, &wqsureg);
  host.set_service_fn(443, 14, &wqsgmsk);
  host.set_service_fn(443, 11, &wqsfmsk);
  host.set_service_fn(443, 4, &wqsclos);
  host.set_service_fn(443, 40, &wqsphase);
  host.set_service_fn(0, 171, &wtgwait);
}

// Only the pointer is cleared; the host keeps the replaced entries. No socket or wait service may
// run through that host until another peer exists.
FakePeer::~FakePeer() { current_ = nullptr; }

int32_t FakePeer::wqssock(int32_t, uint32_t, int32_t, void*, int32_t* socket) {
  if (socket == nullptr) return kit::HOST_RC_FAILED;
  *socket = current_->next_handle_++;
  // Handles count up and are never used again, so a call with a closed handle fails instead of
  // reaching a newer connection.
  current_->sockets_[*socket] = Connection{};
  return 0;
}

int32_t FakePeer::wqsconn(int32_t socket, const char* server, int32_t server_len, int32_t,
                          int32_t, int32_t port) {
  auto it = current_->sockets_.find(socket);
  if (it == current_->sockets_.end() || it->second.connected || server == nullptr ||
      server_len <= 0 || port <= 0 || port > 65535) {
    return kit::HOST_RC_FAILED;
  }
  // The socket stays in the table after a refusal, so the caller still has to close it for
  // open_sockets() to return to zero.
  if (current_->script_.refuse_connect) return kit::HOST_RC_FAILED;
  it->second.connected = true;
  ++current_->connections_;
  return 0;
}

int32_t FakePeer::wqssend(int32_t socket, const char* bytes, int32_t n, int32_t) {
  auto it = current_->sockets_.find(socket);
  if (it == current_->sockets_.end() || !it->second.connected || n < 0 ||
      (bytes == nullptr && n > 0)) {
    return kit::HOST_RC_FAILED;
  }
  std::string& sent = current_->sent_;
  if (sent.size() < MAX_SENT) sent.append(bytes, static_cast<size_t>(n));
  return 0;
}

int32_t FakePeer::wqsrecv(int32_t socket, char* buffer, int32_t* length, int32_t) {
  auto it = current_->sockets_.find(socket);
  if (it == current_->sockets_.end() || !it->second.connected || buffer == nullptr ||
      length == nullptr || *length <= 0) {
    return kit::HOST_RC_FAILED;
  }
  // The piece is the smallest of the bytes left, the caller's room and the script's size. With 10
  // bytes left, room for 4 and a piece of 3, the receives give 3, 3, 3 and 1. The read position
  // belongs to the peer, so a second connection goes on where the first stopped.
  size_t n = current_->left();
  if (n > static_cast<size_t>(*length)) n = static_cast<size_t>(*length);
  if (current_->script_.piece != 0 && n > current_->script_.piece) n = current_->script_.piece;
  // Room is above zero and a piece of 0 sets no limit, so n is 0 only when the script is used up.
  // A closing peer falls through and reports success with length 0.
  if (n == 0 && !current_->script_.close_at_end) {
    *length = 0;
    return kit::HOST_RC_TIMEOUT;
  }
  std::memcpy(buffer, current_->script_.server_bytes.data() + current_->next_, n);
  current_->next_ += n;
  *length = static_cast<int32_t>(n);
  return 0;
}

int32_t FakePeer::wqsrsoc(int32_t socket, EventBlock* event) {
  auto it = current_->sockets_.find(socket);
  if (it == current_->sockets_.end() || event == nullptr) return kit::HOST_RC_FAILED;
  it->second.event = event;
  return 0;
}

int32_t FakePeer::wqsureg(int32_t socket) {
  auto it = current_->sockets_.find(socket);
  if (it == current_->sockets_.end()) return kit::HOST_RC_FAILED;
  it->second.event = nullptr;
  return 0;
}

int32_t FakePeer::wqsgmsk(int32_t* count, int32_t** list) {
  if (count == nullptr || list == nullptr) return kit::HOST_RC_FAILED;
  *count = 0;
  *list = nullptr;
  // A pending close counts as input, because a receive would return at once with 0 bytes. A silent
  // peer gives an empty list and still succeeds.
  const bool input = current_->left() > 0 || current_->script_.close_at_end;
  if (!input) return 0;
  // The extra byte keeps the request above zero when the table is empty. The caller owns the list
  // and hands it back through wqsfmsk.
  auto* out = static_cast<int32_t*>(std::malloc(current_->sockets_.size() * sizeof(int32_t) + 1));
  for (const auto& [handle, connection] : current_->sockets_) {
    if (connection.connected) out[(*count)++] = handle;
  }
  *list = out;
  return 0;
}

int32_t FakePeer::wqsfmsk(int32_t* list) {
  std::free(list);
  return 0;
}

int32_t FakePeer::wqsclos(int32_t socket) {
  // Erasing the entry also drops its event pointer, so a later wait cannot post an event of a
  // closed socket.
  return current_->sockets_.erase(socket) == 1 ? 0 : kit::HOST_RC_FAILED;
}

// The peer never sleeps, so the bounds of the phases have nothing to cut short.
int32_t FakePeer::wqsphase(int32_t socket, int32_t) {
  return current_->sockets_.count(socket) == 1 ? 0 : kit::HOST_RC_FAILED;
}

int32_t FakePeer::wtgwait(int32_t*, int32_t count, int32_t, EventBlock** events) {
  check(++current_->waits_ < MAX_WAITS, "the dialogue keeps waiting (a hang)");
  if (events == nullptr || count <= 0) return kit::HOST_RC_FAILED;
  for (int32_t i = 0; i < count; ++i) {
    if (events[i] == nullptr) return kit::HOST_RC_FAILED;
    // An event already posted ends the wait at once. The flag is not cleared here, so a caller
    // that wants a new wait must clear it first.
    if (events[i]->words[0] != 0) return 0;
  }
  bool watched = false;
  for (auto& [handle, connection] : current_->sockets_) {
    for (int32_t i = 0; i < count; ++i) {
      if (connection.event != events[i] || !connection.connected) continue;
      watched = true;
      const bool input = current_->left() > 0 || current_->script_.close_at_end;
      // A time-out travels in the event's status; the wait itself still returns 0.
      post(events[i], input ? 0 : kit::HOST_RC_TIMEOUT);
    }
  }
  // With no connected socket registered for these events nothing could ever post them, so the wait
  // fails instead of blocking.
  return watched ? 0 : kit::HOST_RC_FAILED;
}

}  // namespace qor::fuzz
