// The TLS services of the host kit: wqstls starts TLS on a connected socket, wqstlsq describes
// what was negotiated.
//
// wqstls takes the server name as the module has it (trailing blanks and the brackets of an
// IPv6 literal dropped, as wqsconn does), the verify switch, and a CA file and a SHA-256 pin,
// each empty for none (the pin as 64 hexadecimal digits, colons allowed). It answers 0, or
// HOST_RC_TLS with the reason as the message insert, or HOST_RC_FAILED for a socket that is
// not connected. The handshake has what is left of the socket's phase bound (the STARTTLS
// phase, phase_timeouts.h), else the host's reply time-out. wqstlsq writes at most *text_len
// bytes of "VERSION, CIPHER, SUBJECT, verified|pinned|NOT verified" and sets *text_len.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "phase_timeouts.h"
#include "qor/host.h"
#include "services.h"
#include "socket_table.h"
#include "tls_channel.h"

namespace qor::kit::svc {

namespace {

std::string server_name(const char* server, int32_t server_len) {
  std::string name(server, static_cast<size_t>(server_len));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  return name;
}

// The pin in lower-case hexadecimal without colons; empty when it is not 64 such digits.
std::string normalized_pin(const std::string& text) {
  std::string pin;
  for (char c : text) {
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    pin += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return pin.size() == 64 ? pin : "";
}

Status refuse(const std::string& reason) {
  Host::current()->set_inserts({reason});
  return HOST_RC_TLS;
}

}  // namespace

int32_t wqstls(int32_t socket, const char* server, int32_t server_len, int32_t verify,
               const char* ca_file, int32_t ca_file_len, const char* fingerprint,
               int32_t fingerprint_len) {
  HostSocket* entry = socket_table().find(socket);
  if (entry == nullptr || entry->fd < 0 || server == nullptr || server_len <= 0 ||
      ca_file_len < 0 || fingerprint_len < 0 || (ca_file == nullptr && ca_file_len > 0) ||
      (fingerprint == nullptr && fingerprint_len > 0)) {
    return HOST_RC_FAILED;
  }
  TlsRequest request;
  request.server = server_name(server, server_len);
  request.verify = verify != 0;
  if (ca_file_len > 0) request.ca_file.assign(ca_file, static_cast<size_t>(ca_file_len));
  if (fingerprint_len > 0) {
    std::string given(fingerprint, static_cast<size_t>(fingerprint_len));
    request.fingerprint = normalized_pin(given);
    if (request.fingerprint.empty()) {
      return refuse("the pinned fingerprint " + given + " is not 64 hexadecimal digits");
    }
  }
  std::string reason;
  Status status = tls_start(*entry, request, wait_limit_ms(*entry), &reason);
  if (status != 0) return refuse(reason);
  return 0;
}

int32_t wqstlsq(int32_t socket, char* text, int32_t* text_len) {
  HostSocket* entry = socket_table().find(socket);
  if (entry == nullptr || !entry->tls || text == nullptr || text_len == nullptr ||
      *text_len < 0) {
    return HOST_RC_FAILED;
  }
  std::string description = tls_describe(*entry->tls);
  size_t n = std::min(description.size(), static_cast<size_t>(*text_len));
  std::memcpy(text, description.data(), n);
  *text_len = static_cast<int32_t>(n);
  return 0;
}

}  // namespace qor::kit::svc
