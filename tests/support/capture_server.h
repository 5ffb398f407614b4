// A capturing SMTP server for tests: Debian's aiosmtpd run by tests/support/capture_smtpd.py on
// loopback, started by the constructor and stopped (by its PID) by the destructor. Each accepted
// message is read back parsed by Python's email package, as facts "KEY" -> bytes.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qor::test {

struct CapturedMessage {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::string raw;  // the DATA bytes as the server kept them
  std::multimap<std::string, std::string> facts;

  // The first value of a fact, or "<missing KEY>".
  std::string fact(const std::string& key) const;
  std::vector<std::string> all(const std::string& key) const;
};

class CaptureServer {
 public:
  // `line_limit` > 0 lets the server take lines longer than RFC 5321 allows.
  explicit CaptureServer(int line_limit = 0);
  ~CaptureServer();
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  int delivered = 0;  // messages a test has taken so far
  // Message n (1-based) once the server has written it; nothing after `timeout_ms`.
  std::optional<CapturedMessage> message(int n, int timeout_ms = 10000) const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace qor::test
