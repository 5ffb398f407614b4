// The TLS channel of a socket (tls_channel.h), carried out by the TLS plug-in: the checks of a
// start that need no TLS library, then each call handed to the plug-in's table
// (tls_plugin_abi.h), which is loaded on the first start (tls_plugin_loader.h).
//
// Bytes that arrive before the handshake starts cannot come from a TLS server, which speaks only
// after our hello: they are refused as an injection. A plug-in that cannot be loaded makes the
// start answer HOST_RC_TLS with the reason, which names the files tried. An RC_NOMEM of the
// handshake or the description is thrown again here as std::bad_alloc, so that the service
// boundary answers it as before; reads and writes answer their status as it is.
#include <sys/socket.h>

#include <memory>
#include <new>
#include <stdexcept>

#include "phase_timeouts.h"
#include "services.h"
#include "tls_channel.h"
#include "tls_plugin_abi.h"
#include "tls_plugin_loader.h"

namespace qor::kit {

// One session of the plug-in, ended through the table that made it.
class TlsChannel {
 public:
  TlsChannel(const QorTlsPlugin& plugin, QorTlsSession* session)
      : plugin_(plugin), session_(session) {}
  ~TlsChannel() { plugin_.end(session_); }
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  const QorTlsPlugin& plugin() const { return plugin_; }
  QorTlsSession* session() const { return session_; }

 private:
  const QorTlsPlugin& plugin_;
  QorTlsSession* session_;
};

void TlsChannelEnd::operator()(TlsChannel* channel) const { delete channel; }

namespace {

// A plug-in's status, with RC_NOMEM thrown as the allocation failure it stands for.
Status checked(Status status) {
  if (status == RC_NOMEM) throw std::bad_alloc();
  return status;
}

}  // namespace

Status tls_start(HostSocket& socket, const TlsRequest& request, int timeout_ms,
                 std::string* reason) {
  auto fail = [&](std::string why) {
    *reason = std::move(why);
    return HOST_RC_TLS;
  };
  if (socket.fd < 0 || socket.tls) return fail("the connection is not open for TLS");
  if (!socket.unsent.empty()) return fail("bytes of the dialogue are still unsent");
  char early = 0;
  ssize_t waiting = ::recv(socket.fd, &early, 1, MSG_PEEK | MSG_DONTWAIT);
  if (waiting == 0) return fail("the server closed the connection before the TLS handshake");
  if (waiting > 0) {
    return fail("the server sent data before the TLS handshake (possible injection)");
  }

  const QorTlsPlugin* plugin = tls_plugin(reason);
  if (plugin == nullptr) return HOST_RC_TLS;
  char why[4096] = "";
  QorTlsSession* session = nullptr;
  Status status = checked(plugin->start(socket.fd, request.server.c_str(), request.verify ? 1 : 0,
                                        request.ca_file.c_str(), request.fingerprint.c_str(),
                                        timeout_ms, &session, why, sizeof why));
  if (status == HOST_RC_TIMEOUT) {
    // Named as the other waits of the dialogue are: the phase, its bound and its option.
    return fail("no TLS handshake" + timeout_insert(socket));
  }
  if (status != 0 || session == nullptr) {
    return fail(why[0] != '\0' ? why : "the TLS plug-in could not run the handshake");
  }
  std::unique_ptr<TlsChannel, TlsChannelEnd> channel;
  try {
    channel.reset(new TlsChannel(*plugin, session));
  } catch (...) {
    plugin->end(session);
    throw;
  }
  socket.tls = std::move(channel);
  socket.may_have_input = true;
  return 0;
}

std::string tls_describe(const TlsChannel& channel) {
  std::string text(256, '\0');
  size_t length = 0;
  for (int pass = 0; pass < 2; ++pass) {
    if (checked(channel.plugin().describe(channel.session(), &text[0], text.size(), &length)) !=
        0) {
      throw std::runtime_error("the TLS plug-in cannot describe the session");
    }
    if (length <= text.size()) break;
    text.assign(length, '\0');
  }
  text.resize(length < text.size() ? length : text.size());
  return text;
}

Status tls_write(TlsChannel& channel, const char* bytes, size_t n) {
  return channel.plugin().write(channel.session(), bytes, n);
}

Status tls_read(TlsChannel& channel, char* buffer, size_t capacity, size_t* got) {
  return channel.plugin().read(channel.session(), buffer, capacity, got);
}

bool tls_has_buffered_input(const TlsChannel& channel) {
  return channel.plugin().has_buffered_input(channel.session()) != 0;
}

bool tls_input_ready(TlsChannel& channel) {
  return channel.plugin().input_ready(channel.session()) != 0;
}

}  // namespace qor::kit
