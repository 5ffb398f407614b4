// The interface between the host kit and its TLS plug-in, libqortls.so (host/tls/): the plug-in
// holds all of OpenSSL, so a process maps libssl and libcrypto only when it starts TLS.
//
// The plug-in exports one function, qortls_plugin(version), which answers its table of entry
// points for that version of this interface, or null when it does not offer it. Only plain C
// types cross: descriptors, C strings, sizes, statuses (0 or the host's HOST_RC_* and RC_NOMEM)
// and an opaque session. No C++ exception leaves an entry: each answers RC_NOMEM when memory
// ran out and HOST_RC_FAILED for any other failure of its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// The version of the table below; raised whenever an entry changes or is added.
#define QORTLS_PLUGIN_VERSION 1u
#define QORTLS_PLUGIN_FILE "libqortls.so"
#define QORTLS_PLUGIN_ENTRY "qortls_plugin"

// The TLS session of one connected descriptor.
typedef struct QorTlsSession QorTlsSession;

typedef struct QorTlsPlugin {
  uint32_t version;  // QORTLS_PLUGIN_VERSION
  uint32_t size;     // sizeof(QorTlsPlugin) as the plug-in was built

  // Runs the TLS handshake on the connected descriptor `fd` within `timeout_ms`: SNI and the
  // name check for `server`, the chain checked when `verify` is non-zero and no pin is given,
  // `ca_file` ("" for the system's trust store) and `fingerprint` (64 lower-case hexadecimal
  // digits, "" for none). 0 and *session set, or HOST_RC_TLS with the reason in `reason` (at
  // most reason_size bytes, NUL included), or HOST_RC_TIMEOUT when the handshake did not end
  // within `timeout_ms`; the descriptor is left as it was.
  int32_t (*start)(int fd, const char* server, int verify, const char* ca_file,
                   const char* fingerprint, int timeout_ms, QorTlsSession** session,
                   char* reason, size_t reason_size);
  // Writes at most `capacity` bytes of "VERSION, CIPHER, SUBJECT, HOW-TRUSTED" (no NUL) and sets
  // *length to the length of the whole text.
  int32_t (*describe)(const QorTlsSession* session, char* text, size_t capacity, size_t* length);
  // Writes all `n` bytes: 0, HOST_RC_TIMEOUT, HOST_RC_CLOSED or HOST_RC_FAILED.
  int32_t (*write)(QorTlsSession* session, const char* bytes, size_t n);
  // Reads at most `capacity` bytes into *got; 0 with *got 0 when the peer closed.
  int32_t (*read)(QorTlsSession* session, char* buffer, size_t capacity, size_t* got);
  // 1 when decrypted bytes wait in the session, else 0.
  int (*has_buffered_input)(const QorTlsSession* session);
  // 1 when a read would return at once, else 0.
  int (*input_ready)(QorTlsSession* session);
  // Sends the close_notify if the peer takes it at once, and frees the session.
  void (*end)(QorTlsSession* session);
} QorTlsPlugin;

typedef const QorTlsPlugin* (*QorTlsPluginEntry)(uint32_t version);

}  // extern "C"
