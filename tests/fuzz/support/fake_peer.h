// A server peer inside the process for the fuzz targets: the host's socket services and its
// event wait are replaced by a table of fake connections, and every byte the "server" sends
// comes from the fuzz input. No descriptor is made and nothing goes on a network.
//
// The server's bytes are handed out in pieces of a chosen size, one piece per receive. When they
// are used up, the peer either closes (the next receive sees 0 bytes) or falls silent (the next
// wait is posted as timed out, at once). Waits are counted, and a dialogue that waits past a
// generous bound is reported as a hang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "frame/host_abi.h"
#include "qor/host.h"

namespace qor::fuzz {

struct PeerScript {
  std::string server_bytes;
  size_t piece = 0;             // bytes per receive; 0: as many as asked for
  bool close_at_end = true;     // false: silence (a time-out) once the bytes are used up
  bool refuse_connect = false;  // the connect fails
};

// Reads a script from the fuzz input: the first byte chooses the piece size (its low six bits,
// 0 for whole receives) and the end (bit 6: silence); bit 7 refuses the connect when the rest
// is empty. The rest is the server's bytes.
PeerScript script_from_input(const uint8_t* data, size_t size);

class FakePeer {
 public:
  FakePeer(kit::Host& host, PeerScript script);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  size_t open_sockets() const { return sockets_.size(); }
  int connections() const { return connections_; }
  // What the module sent, capped at a megabyte.
  const std::string& sent() const { return sent_; }
  bool all_read() const { return next_ >= script_.server_bytes.size(); }

  // The service entries (public for the table of replacements).
  static int32_t wqssock(int32_t, uint32_t, int32_t, void*, int32_t* socket);
  static int32_t wqsconn(int32_t socket, const char*, int32_t, int32_t, int32_t, int32_t);
  static int32_t wqssend(int32_t socket, const char* bytes, int32_t n, int32_t);
  static int32_t wqsrecv(int32_t socket, char* buffer, int32_t* length, int32_t);
  static int32_t wqsrsoc(int32_t socket, EventBlock* event);
  static int32_t wqsureg(int32_t socket);
  static int32_t wqsgmsk(int32_t* count, int32_t** list);
  static int32_t wqsfmsk(int32_t* list);
  static int32_t wqsclos(int32_t socket);
  static int32_t wqsphase(int32_t socket, int32_t phase);
  static int32_t wtgwait(int32_t*, int32_t count, int32_t, EventBlock** events);

 private:
  struct Connection {
    bool connected = false;
    EventBlock* event = nullptr;
  };
  size_t left() const { return script_.server_bytes.size() - next_; }

  static FakePeer* current_;
  PeerScript script_;
  size_t next_ = 0;
  std::map<int32_t, Connection> sockets_;
  int32_t next_handle_ = 1;
  int connections_ = 0;
  long waits_ = 0;
  std::string sent_;
};

}  // namespace qor::fuzz
