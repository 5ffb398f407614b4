// The TLS channel of a connected socket: the OpenSSL session that carries the socket's bytes
// once TLS has started on it, and the calls the socket and event services make through it.
//
// Every call is bounded by the socket's send and receive time-outs (or, for the handshake, by a
// deadline) and never raises SIGPIPE. Failures answer the host's socket statuses
// (HOST_RC_TIMEOUT, HOST_RC_CLOSED, HOST_RC_FAILED); the handshake answers HOST_RC_TLS with the
// reason, OpenSSL's words included, as the message insert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/status.h"
#include "services.h"
#include "socket_table.h"

namespace qor::kit {

// What a handshake must establish.
struct TlsRequest {
  std::string server;       // the name connected to: sent as SNI and checked in the certificate
  bool verify = true;       // check the chain and the name
  std::string ca_file;      // a PEM bundle instead of the system's trust store
  std::string fingerprint;  // 64 hex digits: the SHA-256 of the one certificate accepted
};

// Starts TLS on the connected socket `socket` within `timeout_ms`; on failure `reason` says why
// and the socket is left as it was (the caller gives up the connection).
Status tls_start(HostSocket& socket, const TlsRequest& request, int timeout_ms,
                 std::string* reason);

// "TLSv1.3, TLS_AES_256_GCM_SHA384, CN=mail.example.test, verified" for the socket's channel.
std::string tls_describe(const TlsChannel& channel);

// Writes all `n` bytes.
Status tls_write(TlsChannel& channel, const char* bytes, size_t n);

// Reads what is there, at most `capacity` bytes, waiting as a receive does; *got 0 means the
// peer closed the connection.
Status tls_read(TlsChannel& channel, char* buffer, size_t capacity, size_t* got);

// Whether decrypted bytes wait in the channel already, without a look at the descriptor.
bool tls_has_buffered_input(const TlsChannel& channel);

// Whether a read would return at once: bytes of the application (or the end of the connection)
// have arrived. Records that carry none (a session ticket) are taken without waiting.
bool tls_input_ready(TlsChannel& channel);

}  // namespace qor::kit
