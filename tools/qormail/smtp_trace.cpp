// Wrappers of wqssend and wqsrecv that show the dialogue, line by line, with secrets masked,
// and of wqstls that shows what a handshake negotiated.
//
// A server may repeat what a login sent it. So the trace learns the secret from the responses
// it masks (the base64 text, and the secret inside it: PLAIN's last field, LOGIN's second
// answer, the token after "auth=Bearer "), however the secret was found (a password command or
// ~/.netrc included), and masks in the server's lines each of them and the base64 of each
// secret; a 334 challenge whose decoded text holds a secret is masked whole.
#include "smtp_trace.h"

#include <cctype>
#include <iostream>
#include <map>

#include "../qormailer/base64.h"
#include "frame/service_list.h"
#include "terminal_text.h"

namespace qormail {

namespace {

namespace slot {
// Puts forwarding functions in place of three host services and prints what passes through them.
// Sent and received bytes collect in a buffer per socket, are cut into lines, masked, escaped and
// written to standard error, while the caller gets the original status back. The wrappers are
// plain functions without a context argument, so they share one static state: the original
// functions, the secrets, the partial lines and the challenge flag. install_smtp_trace fills that
// state and must run before a wrapper is called.
#define QOR_SERVICE_POSITION(name, V, S, R, PARAMS, ARGS) \
  struct name {                                            \
    static constexpr int vector = V, number = S;           \
    using Fn = R PARAMS;                                   \
  };
QOR_SERVICE_LIST(QOR_SERVICE_POSITION)
#undef QOR_SERVICE_POSITION
}  // namespace slot

constexpr char MASK[] = "********";

struct TraceState {
  slot::wqssend::Fn* send = nullptr;
  slot::wqsrecv::Fn* receive = nullptr;
  slot::wqstls::Fn* start_tls = nullptr;
  slot::wqstlsq::Fn* describe_tls = nullptr;
  std::vector<std::string> secrets;
  std::vector<std::string> learned;               // what the login sent, masked in replies
  std::map<int32_t, std::string> sent, received;  // partial lines per socket
  bool challenge_open = false;                    // the server's last line was a 334
  std::string mechanism;                          // of the last AUTH command
  int responses = 0;                              // the responses sent since it
};

TraceState& state() {
  static TraceState trace;
  return trace;
}

void learn(const std::string& text) {
  if (text.empty()) return;
  TraceState& trace = state();
  trace.learned.push_back(text);
  trace.learned.push_back(qormailer::base64_encode(text));
}

// The secret inside a response of the login: the mechanism's field that holds it.
void learn_response(const std::string& encoded) {
  TraceState& trace = state();
  if (encoded == "*") return;  // the cancel of an exchange
  learn(encoded);
  std::optional<std::string> decoded = qormailer::base64_decode(encoded);
  if (!decoded) return;
  const std::string& bytes = *decoded;
  if (trace.mechanism == "PLAIN") {
    size_t last = bytes.rfind('\0');
    if (last != std::string::npos) learn(bytes.substr(last + 1));
  } else if (trace.mechanism == "LOGIN") {
    if (trace.responses == 2) learn(bytes);  // the first is the login name
  } else {
    static const std::string kBearer = "auth=Bearer ";
    size_t at = bytes.find(kBearer);
    if (at != std::string::npos) {
      size_t from = at + kBearer.size();
      learn(bytes.substr(from, bytes.find('\001', from) - from));
    }
  }
}

// Masks every occurrence of `text`; the search goes on after the mask, which may hold `text`
// itself (a password of asterisks).
void replace_all(std::string& line, const std::string& text) {
  if (text.empty()) return;
  constexpr size_t mask_size = sizeof MASK - 1;
  for (size_t at = line.find(text); at != std::string::npos; at = line.find(text, at + mask_size)) {
    line.replace(at, text.size(), MASK);
  }
}

std::string masked(std::string line, bool from_client) {
  TraceState& trace = state();
  if (from_client) {
    std::string upper;
    for (char c : line.substr(0, 5)) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (trace.challenge_open) {
      ++trace.responses;
      learn_response(line);
      line = MASK;
    } else if (upper == "AUTH ") {
      size_t mechanism_end = line.find(' ', 5);
      trace.mechanism = line.substr(5, mechanism_end == std::string::npos ? std::string::npos
                                                                           : mechanism_end - 5);
      for (char& c : trace.mechanism) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      trace.responses = 0;
      if (mechanism_end != std::string::npos) {
        ++trace.responses;
        learn_response(line.substr(mechanism_end + 1));
        line = line.substr(0, mechanism_end) + " " + MASK;
      }
    }
    trace.challenge_open = false;
  } else {
    trace.challenge_open = line.compare(0, 3, "334") == 0;
    if (trace.challenge_open && line.size() > 4) {
      std::optional<std::string> decoded = qormailer::base64_decode(line.substr(4));
      bool holds_secret = false;
      for (const std::string& secret : trace.secrets) {
        if (!secret.empty() && decoded && decoded->find(secret) != std::string::npos) holds_secret = true;
      }
      for (const std::string& text : trace.learned) {
        if (decoded && decoded->find(text) != std::string::npos) holds_secret = true;
      }
      if (holds_secret) line = line.substr(0, 4) + MASK;
    }
    for (const std::string& text : trace.learned) replace_all(line, text);
    for (const std::string& secret : trace.secrets) {
      if (!secret.empty()) replace_all(line, qormailer::base64_encode(secret));
    }
  }
  for (const std::string& secret : trace.secrets) replace_all(line, secret);
  return line;
}

// One call may bring part of a line or several lines. After "EHLO a\r\nMA" the first line is shown
// and "MA" waits in pending, so a secret split between two calls is still masked as one piece.
void show(std::string& pending, const char* bytes, int32_t n, const char* label, bool client) {
  pending.append(bytes, static_cast<size_t>(n));
  for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
    std::string line = pending.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Masking comes before escaping, because escaped bytes would no longer match the secret.
    std::cerr << label << terminal_text(masked(line, client)) << "\n";
    pending.erase(0, end + 1);
  }
}

int32_t traced_send(int32_t socket, const char* bytes, int32_t n, int32_t flags) {
  TraceState& trace = state();
  int32_t status = trace.send(socket, bytes, n, flags);
  // The bytes are shown even when the send failed. A negative n must not reach show, where the
  // cast to size_t would make it huge.
  if (n > 0 && bytes != nullptr) show(trace.sent[socket], bytes, n, "C: ", true);
  return status;
}

int32_t traced_receive(int32_t socket, char* buffer, int32_t* length, int32_t flags) {
  TraceState& trace = state();
  int32_t status = trace.receive(socket, buffer, length, flags);
  if (status == 0 && length != nullptr && *length > 0) {
    show(trace.received[socket], buffer, *length, "S: ", false);
  }
  return status;
}

// After a handshake: "TLS: TLSv1.3, cipher, certificate subject, verified".
int32_t traced_start_tls(int32_t socket, const char* server, int32_t server_len, int32_t verify,
                         const char* ca_file, int32_t ca_file_len, const char* fingerprint,
                         int32_t fingerprint_len) {
  TraceState& trace = state();
  int32_t status = trace.start_tls(socket, server, server_len, verify, ca_file, ca_file_len,
                                   fingerprint, fingerprint_len);
  if (status == 0 && trace.describe_tls != nullptr) {
    char text[1024];
    // Holds the buffer's capacity before the call and the length of the description after it.
    int32_t length = sizeof text;
    if (trace.describe_tls(socket, text, &length) == 0) {
      std::cerr << "TLS: " << terminal_text(std::string(text, static_cast<size_t>(length))) << "\n";
    }
  } else if (status != 0) {
    std::cerr << "TLS: not started\n";
  }
  return status;
}

}  // namespace

void install_smtp_trace(qor::kit::Host& host, std::vector<std::string> secrets) {
  TraceState& trace = state();
  trace.secrets = std::move(secrets);
  trace.send = host.set_service_fn(slot::wqssend::vector, slot::wqssend::number, &traced_send);
  trace.receive =
      host.set_service_fn(slot::wqsrecv::vector, slot::wqsrecv::number, &traced_receive);
  trace.start_tls =
      host.set_service_fn(slot::wqstls::vector, slot::wqstls::number, &traced_start_tls);
  // This service is only called, not wrapped. When it is absent the pointer is null, and a
  // successful handshake prints nothing.
  trace.describe_tls = reinterpret_cast<slot::wqstlsq::Fn*>(
      host.service(slot::wqstlsq::vector, slot::wqstlsq::number));
}

}  // namespace qormail
