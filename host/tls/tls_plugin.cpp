// The TLS plug-in, libqortls.so: the TLS session of a connected descriptor with OpenSSL: the
// handshake with its checks, reads and writes, the looks for input, and the description of what
// was negotiated, offered to the host kit as the table of tls_plugin_abi.h (the host kit's side
// is tls_channel.cpp, which loads this file on the first TLS start).
//
// A handshake asks for TLS 1.2 at least, sends the server name (SNI) unless it is an address,
// and, fail-closed, accepts the server only when its certificate chain leads to a trusted root
// (the CA file, else the system store) and names the server (a DNS name or an IP address); or,
// with a pinned fingerprint, only when the certificate's SHA-256 is the pin, which then decides
// alone. With verify off nothing is checked (the module warns at every use). The handshake runs
// on the descriptor made non-blocking, so the whole of it is bounded by one deadline. The host
// kit has already refused a socket that is not ready for it (bytes unsent, bytes arrived).
// The bytes read are wiped in the library's buffer once they are handed on.
//
// Every entry catches what it throws: RC_NOMEM when memory ran out, HOST_RC_FAILED otherwise.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "services.h"
#include "tls_plugin_abi.h"

namespace qor::kit {

namespace {

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SessionFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Context = std::unique_ptr<SSL_CTX, ContextFree>;
using Session = std::unique_ptr<SSL, SessionFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

// Keeps SIGPIPE from this thread while OpenSSL writes to a peer that may have gone: the signal
// is blocked, and one that became pending meanwhile is taken before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
  }
  ~SigpipeBlock() {
    if (!blocked_) return;
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec none{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
  bool blocked_ = false;
};

// Sets the descriptor non-blocking for its lifetime, then back.
class NonBlocking {
 public:
  explicit NonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlocking() {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;
  bool ok() const { return flags_ >= 0; }

 private:
  int fd_;
  int flags_;
};

// OpenSSL's queued errors as one text, oldest first; the queue is left empty.
std::string openssl_errors() {
  std::string text;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

bool is_ip_address(const std::string& name) {
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.c_str());
  if (address == nullptr) return false;
  ASN1_OCTET_STRING_free(address);
  return true;
}

std::string sha256_hex(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return "";
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::string subject_of(X509* certificate) {
  if (certificate == nullptr) return "no certificate";
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!out) return "?";
  X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  char* bytes = nullptr;
  long n = BIO_get_mem_data(out.get(), &bytes);
  return n > 0 && bytes != nullptr ? std::string(bytes, static_cast<size_t>(n)) : "";
}

// Waits until the descriptor is ready for what the handshake wants; false at the deadline.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return false;
    pollfd look{fd, events, 0};
    int ready = ::poll(&look, 1, left);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

}  // namespace qor::kit

// The OpenSSL session of one descriptor and how its server was trusted.
struct QorTlsSession {
  using Context = qor::kit::Context;
  using Session = qor::kit::Session;
  QorTlsSession(Context context, Session ssl, int fd, std::string how_trusted)
      : context_(std::move(context)), ssl_(std::move(ssl)), fd_(fd),
        how_trusted_(std::move(how_trusted)) {}
  ~QorTlsSession() {
    // The close_notify goes out if the peer takes it at once; a close never waits.
    qor::kit::SigpipeBlock quiet;
    qor::kit::NonBlocking at_once(fd_);
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  QorTlsSession(const QorTlsSession&) = delete;
  QorTlsSession& operator=(const QorTlsSession&) = delete;

  SSL* ssl() const { return ssl_.get(); }
  int fd() const { return fd_; }
  const std::string& how_trusted() const { return how_trusted_; }

 private:
  Context context_;
  Session ssl_;
  int fd_;
  std::string how_trusted_;
};

namespace qor::kit {

namespace {

// The status of a failed read or write on a blocking descriptor with time-outs.
Status io_status(SSL* ssl, int result) {
  int error = SSL_get_error(ssl, result);
  int saved = errno;
  ERR_clear_error();
  switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return HOST_RC_TIMEOUT;
    case SSL_ERROR_ZERO_RETURN:
      return HOST_RC_CLOSED;
    case SSL_ERROR_SYSCALL:
      if (saved == EAGAIN || saved == EWOULDBLOCK || saved == ETIMEDOUT) return HOST_RC_TIMEOUT;
      return saved == 0 || saved == EPIPE || saved == ECONNRESET ? HOST_RC_CLOSED : HOST_RC_FAILED;
    default:
      return HOST_RC_FAILED;
  }
}

// Why a handshake failed, in words.
std::string handshake_failure(SSL* ssl, int result, const std::string& server) {
  int error = SSL_get_error(ssl, result);
  int saved = errno;
  std::string queued = openssl_errors();
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    std::string why = "the certificate of ";
    why += server;
    why += " was not accepted: ";
    why += X509_verify_cert_error_string(verified);
    return why;
  }
  if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN || queued.empty()) {
    if (saved != 0 && error == SSL_ERROR_SYSCALL) {
      return std::string("the TLS handshake failed: ") + std::strerror(saved);
    }
    return "the server closed the connection during the TLS handshake";
  }
  return "the TLS handshake failed: " + queued;
}

// What a handshake must establish (tls_plugin_abi.h, start).
struct TlsRequest {
  std::string server;
  bool verify = true;
  std::string ca_file;
  std::string fingerprint;
};

Status tls_start(int fd, const TlsRequest& request, int timeout_ms, QorTlsSession** started,
                 std::string* reason) {
  ERR_clear_error();
  auto fail = [&](std::string why) {
    *reason = std::move(why);
    ERR_clear_error();
    return HOST_RC_TLS;
  };

  Context context(SSL_CTX_new(TLS_client_method()));
  if (!context) return fail("no TLS context: " + openssl_errors());
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_mode(context.get(), SSL_MODE_AUTO_RETRY);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
#ifdef SSL_OP_CLEANSE_PLAINTEXT
  // What was read is wiped once it is handed on: a reply may echo the secret of a login. What is
  // written is encrypted where it lies, so nothing of it is left.
  SSL_CTX_set_options(context.get(), SSL_OP_CLEANSE_PLAINTEXT);
#endif
  const bool pinned = !request.fingerprint.empty();
  const bool check_chain = request.verify && !pinned;
  if (check_chain) {
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    int loaded = request.ca_file.empty()
                     ? SSL_CTX_set_default_verify_paths(context.get())
                     : SSL_CTX_load_verify_locations(context.get(), request.ca_file.c_str(),
                                                     nullptr);
    if (loaded != 1) {
      return fail(request.ca_file.empty()
                      ? "the system's trusted certificates cannot be read: " + openssl_errors()
                      : "the CA file " + request.ca_file + " cannot be read: " + openssl_errors());
    }
  } else {
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  }

  Session ssl(SSL_new(context.get()));
  if (!ssl) return fail("no TLS session: " + openssl_errors());
  const bool address = is_ip_address(request.server);
  if (!address && !request.server.empty() &&
      SSL_set_tlsext_host_name(ssl.get(), request.server.c_str()) != 1) {
    return fail("the server name " + request.server + " cannot be sent: " + openssl_errors());
  }
  if (check_chain) {
    X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl.get());
    X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int named = address ? X509_VERIFY_PARAM_set1_ip_asc(parameters, request.server.c_str())
                        : X509_VERIFY_PARAM_set1_host(parameters, request.server.c_str(), 0);
    if (named != 1) return fail("the server name " + request.server + " cannot be checked");
  }
  if (SSL_set_fd(ssl.get(), fd) != 1) return fail("no TLS session: " + openssl_errors());

  {
    SigpipeBlock quiet;
    NonBlocking bounded(fd);
    if (!bounded.ok()) return fail("the connection cannot be set up for TLS");
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Each pass waits for the descriptor or ends; the deadline bounds the passes.
    for (;;) {
      errno = 0;
      int result = SSL_connect(ssl.get());
      if (result == 1) break;
      int error = SSL_get_error(ssl.get(), result);
      short events = error == SSL_ERROR_WANT_READ ? POLLIN
                     : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (events == 0) return fail(handshake_failure(ssl.get(), result, request.server));
      if (!wait_for(fd, events, deadline)) {
        fail("no TLS handshake within the time-out");
        return HOST_RC_TIMEOUT;
      }
    }
  }

  std::string how_trusted = check_chain ? "verified" : "NOT verified";
  if (pinned) {
    Certificate peer(SSL_get1_peer_certificate(ssl.get()));
    std::string seen = peer ? sha256_hex(peer.get()) : "";
    if (seen.empty() || seen != request.fingerprint) {
      return fail("the certificate of " + request.server + " has the SHA-256 fingerprint " +
                  (seen.empty() ? std::string("(none)") : seen) + ", not the pinned " +
                  request.fingerprint);
    }
    how_trusted = "pinned";
  }
  *started = new QorTlsSession(std::move(context), std::move(ssl), fd, how_trusted);
  return 0;
}

std::string tls_describe(const QorTlsSession& channel) {
  SSL* ssl = channel.ssl();
  Certificate peer(SSL_get1_peer_certificate(ssl));
  std::string text = SSL_get_version(ssl);
  text += ", ";
  text += SSL_get_cipher_name(ssl);
  text += ", ";
  text += subject_of(peer.get());
  text += ", ";
  text += channel.how_trusted();
  return text;
}

Status tls_write(QorTlsSession& channel, const char* bytes, size_t n) {
  SigpipeBlock quiet;
  size_t done = 0;
  // Every pass writes bytes or ends; a blocked write ends at the socket's send time-out.
  while (done < n) {
    size_t step = n - done;
    if (step > (1u << 30)) step = 1u << 30;
    errno = 0;
    int written = SSL_write(channel.ssl(), bytes + done, static_cast<int>(step));
    if (written <= 0) {
      int saved = errno;
      if (SSL_get_error(channel.ssl(), written) == SSL_ERROR_SYSCALL && saved == EINTR) continue;
      errno = saved;
      return io_status(channel.ssl(), written);
    }
    done += static_cast<size_t>(written);
  }
  return 0;
}

Status tls_read(QorTlsSession& channel, char* buffer, size_t capacity, size_t* got) {
  *got = 0;
  SigpipeBlock quiet;
  int want = capacity > (1u << 30) ? (1 << 30) : static_cast<int>(capacity);
  for (int attempt = 0; attempt < 100; ++attempt) {
    errno = 0;
    int read = SSL_read(channel.ssl(), buffer, want);
    if (read > 0) {
      *got = static_cast<size_t>(read);
      return 0;
    }
    int error = SSL_get_error(channel.ssl(), read);
    if (error == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    Status status = io_status(channel.ssl(), read);
    return status == HOST_RC_CLOSED ? 0 : status;  // a closed connection reads as 0 bytes
  }
  return HOST_RC_FAILED;
}

bool tls_has_buffered_input(const QorTlsSession& channel) {
  return SSL_pending(channel.ssl()) > 0;
}

bool tls_input_ready(QorTlsSession& channel) {
  if (tls_has_buffered_input(channel)) return true;
  SigpipeBlock quiet;
  NonBlocking at_once(channel.fd());
  char byte = 0;
  errno = 0;
  int peeked = SSL_peek(channel.ssl(), &byte, 1);
  if (peeked > 0) return true;
  int error = SSL_get_error(channel.ssl(), peeked);
  ERR_clear_error();
  // Nothing for the application yet; anything else (the end, a failure) a read reports.
  return error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
}

// The entries of the table: each turns its arguments into the calls above and catches what
// they throw.
namespace entry {

// The status of an exception caught at an entry.
Status failure_status() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return RC_NOMEM;
  } catch (...) {
    return HOST_RC_FAILED;
  }
}

// Copies `text` into a caller's buffer of `size` bytes, cut to fit, NUL-terminated.
void copy_reason(const std::string& text, char* reason, size_t size) noexcept {
  if (reason == nullptr || size == 0) return;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(reason, text.data(), n);
  reason[n] = '\0';
}

int32_t start(int fd, const char* server, int verify, const char* ca_file,
              const char* fingerprint, int timeout_ms, QorTlsSession** session, char* reason,
              size_t reason_size) noexcept {
  copy_reason("", reason, reason_size);
  if (session == nullptr || server == nullptr) return HOST_RC_FAILED;
  *session = nullptr;
  try {
    TlsRequest request;
    request.server = server;
    request.verify = verify != 0;
    if (ca_file != nullptr) request.ca_file = ca_file;
    if (fingerprint != nullptr) request.fingerprint = fingerprint;
    std::string why;
    Status status = tls_start(fd, request, timeout_ms, session, &why);
    if (status != 0) copy_reason(why, reason, reason_size);
    return status;
  } catch (...) {
    ERR_clear_error();
    return failure_status();
  }
}

int32_t describe(const QorTlsSession* session, char* text, size_t capacity,
                 size_t* length) noexcept {
  if (session == nullptr || length == nullptr || (text == nullptr && capacity > 0)) {
    return HOST_RC_FAILED;
  }
  try {
    std::string description = tls_describe(*session);
    size_t n = description.size() < capacity ? description.size() : capacity;
    if (n > 0) std::memcpy(text, description.data(), n);
    *length = description.size();
    return 0;
  } catch (...) {
    return failure_status();
  }
}

int32_t write(QorTlsSession* session, const char* bytes, size_t n) noexcept {
  if (session == nullptr || (bytes == nullptr && n > 0)) return HOST_RC_FAILED;
  try {
    return tls_write(*session, bytes, n);
  } catch (...) {
    return failure_status();
  }
}

int32_t read(QorTlsSession* session, char* buffer, size_t capacity, size_t* got) noexcept {
  if (session == nullptr || buffer == nullptr || got == nullptr) return HOST_RC_FAILED;
  try {
    return tls_read(*session, buffer, capacity, got);
  } catch (...) {
    *got = 0;
    return failure_status();
  }
}

int has_buffered_input(const QorTlsSession* session) noexcept {
  return session != nullptr && tls_has_buffered_input(*session) ? 1 : 0;
}

int input_ready(QorTlsSession* session) noexcept {
  // Should the look itself fail, a read is left to report it.
  if (session == nullptr) return 1;
  try {
    return tls_input_ready(*session) ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

void end(QorTlsSession* session) noexcept {
  delete session;
}

constexpr QorTlsPlugin kTable = {
    QORTLS_PLUGIN_VERSION, sizeof(QorTlsPlugin), start, describe, write, read,
    has_buffered_input,    input_ready,          end,
};

}  // namespace entry

}  // namespace

}  // namespace qor::kit

// The one symbol the plug-in exports (exports.map).
extern "C" __attribute__((visibility("default"))) const QorTlsPlugin* qortls_plugin(
    uint32_t version) {
  return version == QORTLS_PLUGIN_VERSION ? &qor::kit::entry::kTable : nullptr;
}
