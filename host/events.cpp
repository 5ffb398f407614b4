// Event services of the host kit: wtgclr and wtgwait over the input events of sockets.
//
// An event block is posted by the wait itself: wtgwait writes what is buffered on the sockets
// whose events it waits for, then polls them. Input, or a peer that closed (so that the next
// receive sees 0 bytes), posts the event with word 1 at 0. No input within what is left of the
// socket's phase bound (phase_timeouts.h; the reply time-out when no phase was named) posts it as
// failed: word 1 holds HOST_RC_TIMEOUT, word 2 is non-zero, and the message insert says what was
// waited for. A wait returns at once when one of its events is already posted.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "phase_timeouts.h"
#include "qor/host.h"
#include "services.h"
#include "socket_table.h"
#include "tls_channel.h"

namespace qor::kit::svc {

namespace {

void post(EventBlock* event, Status status) {
  event->words[0] = 1;
  event->words[1] = status;
  event->words[2] = status != 0 ? 1 : 0;
}

}  // namespace

int32_t wtgclr(EventBlock* event) {
  if (event == nullptr) return HOST_RC_FAILED;
  for (int32_t& word : event->words) word = 0;
  return 0;
}

int32_t wtgwait(int32_t*, int32_t count, int32_t, EventBlock** events) {
  if (events == nullptr || count <= 0) return HOST_RC_FAILED;
  for (int32_t i = 0; i < count; ++i) {
    if (events[i] == nullptr) return HOST_RC_FAILED;
    if (events[i]->words[0] != 0) return 0;
  }
  SocketTable& table = socket_table();
  std::vector<pollfd> looks;
  std::vector<HostSocket*> watched;
  for (auto& [handle, entry] : table.sockets) {
    if (entry->fd < 0 || entry->event == nullptr) continue;
    for (int32_t i = 0; i < count; ++i) {
      if (entry->event != events[i]) continue;
      looks.push_back({entry->fd, POLLIN, 0});
      watched.push_back(entry.get());
      break;
    }
  }
  // Waiting on events that no socket will ever post would never end.
  if (looks.empty()) return HOST_RC_FAILED;

  Status write_failure = 0;
  for (HostSocket* entry : watched) {
    Status flushed = flush_socket(*entry);
    if (flushed != 0) write_failure = flushed;
  }

  // Bytes a TLS channel has already decrypted are input the descriptor no longer shows.
  bool buffered = false;
  for (HostSocket* entry : watched) {
    if (entry->tls && tls_has_buffered_input(*entry->tls)) {
      post(entry->event, 0);
      buffered = true;
    }
  }
  if (buffered) return 0;

  using Clock = std::chrono::steady_clock;
  // A socket whose bytes could not be written only gets a look for a reply already there.
  int timeout = 0;
  if (write_failure == 0) {
    timeout = wait_limit_ms(*watched[0]);
    for (HostSocket* entry : watched) timeout = std::min(timeout, wait_limit_ms(*entry));
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
  int ready;
  // Each pass waits or takes a record off a TLS channel; the deadline bounds the passes.
  for (int pass = 0;; ++pass) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    ready = ::poll(looks.data(), looks.size(), left > 0 ? left : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // Over TLS a readable descriptor may carry only records without application bytes (a
    // session ticket): those are taken, and the wait goes on.
    ready = 0;
    for (size_t i = 0; i < looks.size(); ++i) {
      if (looks[i].revents != 0 && watched[i]->tls && !tls_input_ready(*watched[i]->tls)) {
        looks[i].revents = 0;
      }
      if (looks[i].revents != 0) ++ready;
    }
    if (ready > 0 || left <= 0 || pass >= 100000) break;
  }
  if (ready < 0) return HOST_RC_FAILED;
  if (ready == 0) {
    for (HostSocket* entry : watched) post(entry->event, write_failure != 0 ? write_failure
                                                                            : HOST_RC_TIMEOUT);
    if (write_failure == 0 || write_failure == HOST_RC_TIMEOUT) {
      report_timeout(*watched[0]);
    }
    return 0;
  }
  for (size_t i = 0; i < looks.size(); ++i) {
    if (looks[i].revents != 0) {
      watched[i]->may_have_input = true;
      post(watched[i]->event, 0);
    }
  }
  return 0;
}

}  // namespace qor::kit::svc
