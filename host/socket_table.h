// The sockets of one host: a table from the handles the module holds to their descriptors, with
// a send buffer per socket and the input event registered for it. The socket services
// (sockets.cpp) and the event wait (events.cpp) share it.
//
// Sends are buffered so that a dialogue of many short lines does not put each line in a segment
// of its own; the buffer goes out when it fills and before any receive or wait. A look for input
// polls only the sockets on which something went out or came in since the last look. Once TLS
// has started on a socket, its bytes go through the socket's TLS channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "frame/host_abi.h"
#include "frame/status.h"

namespace qor::kit {

constexpr size_t SOCKET_SEND_BUFFER = 64 * 1024;

// The TLS session of a socket once TLS has started on it (tls_channel.h); ends before the
// descriptor closes.
class TlsChannel;
struct TlsChannelEnd {
  void operator()(TlsChannel* channel) const;
};

struct HostSocket {
  int fd = -1;                    // -1 until connected
  std::vector<char> unsent;       // bytes sent by the module and not yet written
  EventBlock* event = nullptr;    // the input event registered with wqsrsoc
  bool may_have_input = true;     // bytes went out or came in since the last look
  Status write_error = 0;         // a failed flush, reported by the next send
  bool holds_secret = false;      // a send flagged as secret is buffered: wipe after writing
  // The dialogue phase the module named last (wqsphase), the end of its reply bound and the
  // end of the delivery's overall deadline (phase_timeouts.h).
  int32_t phase = 0;
  int phase_bound_ms = 0;
  int timeouts_ms = 0;  // the send and receive time-outs the descriptor has (0: not known)
  std::optional<std::chrono::steady_clock::time_point> reply_deadline;
  std::optional<std::chrono::steady_clock::time_point> delivery_deadline;
  std::unique_ptr<TlsChannel, TlsChannelEnd> tls;  // set once TLS has started

  HostSocket();
  ~HostSocket();
  HostSocket(const HostSocket&) = delete;
  HostSocket& operator=(const HostSocket&) = delete;
};

struct SocketTable {
  std::map<int32_t, std::unique_ptr<HostSocket>> sockets;
  int32_t next_handle = 1;

  // The entry of a handle, or null. The last one found is kept: a dialogue asks for the same
  // socket at every line it sends.
  HostSocket* find(int32_t handle);
  // Removes the entry of a handle (its descriptor is closed by the entry).
  void erase(std::map<int32_t, std::unique_ptr<HostSocket>>::iterator entry);

 private:
  int32_t found_handle_ = 0;
  HostSocket* found_ = nullptr;
};

// The table of the current host.
SocketTable& socket_table();

// Writes the buffered bytes. A failure drops them, is kept in write_error and is returned.
Status flush_socket(HostSocket& socket);

// How long a wait outside any dialogue phase lasts before it is posted as failed: the system
// option EMAILTIMEOUT (seconds, fractions allowed), else the host's configured reply time-out,
// else 60 s. The waits of a named phase follow phase_timeouts.h.
int reply_timeout_ms();

}  // namespace qor::kit
