// A scripted SMTP server on loopback for tests that need exact wire bytes and faults.
//
// The server listens on 127.0.0.1 on a port of its own and serves one connection after another
// on a thread of its own until it is destroyed. For each stage of the dialogue it sends the reply
// of its script (the defaults are the usual 220/250/354/250/221), or a fault: it closes the
// connection, falls silent, sends a reply in pieces with pauses between them, or answers in the
// middle of the message text and then only reads. It records every byte it receives. Every wait
// of the thread is bounded, and the destructor stops the thread and closes every descriptor.
//
// With a certificate and key it speaks TLS: after a reply to STARTTLS that begins with 220, or
// from the first byte (implicit TLS). It records the bytes it receives in the clear (decrypted
// over TLS) and what it had received after STARTTLS before the handshake began.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor::test {

enum class SmtpStage { greeting, helo, mail, rcpt, data, end_of_data, quit, starttls, other };

// The TLS side of the server: its certificate and key (PEM files), the newest protocol version
// it accepts (0: any), and whether it speaks TLS from the first byte.
struct ScriptedTls {
  std::string certificate_file;
  std::string key_file;
  int max_version = 0;  // e.g. TLS1_1_VERSION
  bool implicit = false;
  bool close_during_handshake = false;  // after the 220 to STARTTLS, read the hello and close
};

class ScriptedSmtpServer {
 public:
  ScriptedSmtpServer();
  ~ScriptedSmtpServer();
  ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
  ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

  int port() const { return port_; }

  // The reply of a stage. Several replies are used in turn (one per RCPT, say); the last one
  // repeats. A reply is sent as written: it must hold its own CR LF.
  void reply(SmtpStage stage, std::string reply);
  void replies(SmtpStage stage, std::vector<std::string> replies);
  // The reply of a stage sent in pieces, with a pause before each piece after the first.
  void reply_in_pieces(SmtpStage stage, std::vector<std::string> pieces, int pause_ms = 50);
  // At this stage the server closes the connection without a reply.
  void disconnect_at(SmtpStage stage);
  // From this stage on the server sends nothing more (and keeps reading).
  void silent_at(SmtpStage stage);
  // Once this many bytes of message text have arrived, the server sends `reply` and from then on
  // only reads what comes. With 0 the reply goes out with the go-ahead of DATA, in one send.
  void reply_during_data(size_t after_bytes, std::string reply);

  // Speak TLS with this identity (the server reads the files at once; throws when it cannot).
  void tls(const ScriptedTls& settings);
  // Whether the last connection's handshake completed, and the bytes that had arrived after the
  // STARTTLS line and before the handshake.
  bool tls_established() const;
  std::string plain_after_starttls() const;

  // Every byte received so far, over all connections.
  std::string received() const;
  // The lines received (without their CR LF).
  std::vector<std::string> received_lines() const;
  // Waits until the current connection has ended (either side closed it); false on time-out.
  bool wait_until_done(int timeout_ms) const;
  int connections() const;

 private:
  struct Step {
    enum Kind { send, disconnect, silent } kind = send;
    std::vector<std::string> pieces;
    int pause_ms = 0;
  };
  struct Script {
    std::map<SmtpStage, std::vector<Step>> steps;
    size_t data_error_after = 0;
    std::string data_error_reply;
  };

  struct Connection;
  void run();
  void serve(int fd, Script script);
  // Sends the step of `stage`; false when the connection is to end.
  // `trailer` follows the step's last piece in the same send.
  bool act(Connection& connection, Script& script, std::map<SmtpStage, size_t>& used, SmtpStage stage,
           bool* silent, const std::string& trailer);
  bool send_all(Connection& connection, const std::string& bytes);
  bool start_tls(Connection& connection);
  bool pause(int ms);
  void record(const char* bytes, size_t n);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Script script_;
  std::string received_;
  int connections_ = 0;
  bool serving_ = false;
  bool stopping_ = false;
  ScriptedTls tls_;
  std::shared_ptr<void> tls_context_;  // SSL_CTX, freed with the server
  bool tls_established_ = false;
  std::string plain_after_starttls_;
  std::thread thread_;
};

}  // namespace qor::test
