// The scripted loopback SMTP server of the tests: a listening socket on 127.0.0.1, a thread that
// serves one connection at a time from a copy of the script, and a transcript of every byte;
// TLS through OpenSSL when the test gives it an identity.
#include "scripted_smtp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace qor::test {

namespace {

// Plays a prepared SMTP dialogue to a client and records what the client sends. The constructor
// fills in a script of friendly replies and starts a thread; run() accepts connections one after
// another and serve() splits the input into commands, which act() answers from the script. Tests
// change the script through the public methods, and since a connection works on a copy, changes
// must be made before the client connects. Script, transcript and result flags are shared between
// the threads under mutex_. A byte in the wake pipe ends all waits when the server is destroyed.
constexpr int kSliceMs = 50;             // the longest the thread sleeps without looking up
constexpr int kLifeMs = 120000;          // the longest the thread lives
constexpr size_t kMaxTranscript = 64u << 20;

// Compares four letters without regard to case, so "starttls" is found as "STAR". An empty or
// unknown line gives other. The greeting and the end of the data are not commands, so serve()
// names those stages itself.
SmtpStage stage_of(const std::string& line) {
  std::string verb;
  for (size_t i = 0; i < line.size() && i < 4; ++i) {
    verb += static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
  }
  if (verb == "HELO" || verb == "EHLO") return SmtpStage::helo;
  if (verb == "MAIL") return SmtpStage::mail;
  if (verb == "RCPT") return SmtpStage::rcpt;
  if (verb == "DATA") return SmtpStage::data;
  if (verb == "QUIT") return SmtpStage::quit;
  if (verb == "STAR") return SmtpStage::starttls;
  return SmtpStage::other;
}

}  // namespace

// One accepted connection: its descriptor and, once TLS has started, its TLS session.
struct ScriptedSmtpServer::Connection {
  int fd;
  SSL* ssl = nullptr;
  explicit Connection(int descriptor) : fd(descriptor) {}
  ~Connection() {
    // Must come before the descriptor is closed, because the closing alert is written through it.
    // The single call does not wait for the client's own alert.
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Decrypted bytes can wait inside OpenSSL after the socket has been emptied; poll() cannot see
  // them, so serve() asks here first.
  bool buffered() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
  ssize_t read(char* buffer, size_t n) {
    if (ssl == nullptr) return ::recv(fd, buffer, n, 0);
    int got = SSL_read(ssl, buffer, static_cast<int>(n));
    // Closing, timeout and protocol errors all become -1, which serve() treats as the end of the
    // connection.
    return got > 0 ? got : -1;
  }
  ssize_t write(const char* bytes, size_t n) {
    // MSG_NOSIGNAL covers clear writes. SSL_write has no such flag and relies on the signal mask
    // set in run().
    if (ssl == nullptr) return ::send(fd, bytes, n, MSG_NOSIGNAL);
    int put = SSL_write(ssl, bytes, static_cast<int>(n));
    return put > 0 ? put : -1;
  }
};

ScriptedSmtpServer::ScriptedSmtpServer() {
  // Close-on-exec keeps the socket out of programs that a test starts, which could otherwise hold
  // the port open.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one, which getsockname() then reports, so several servers
  // can run side by side.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("listen");
  }
  port_ = ntohs(address.sin_port);
  script_.steps[SmtpStage::greeting] = {{Step::send, {"220 scripted.test ready\r\n"}, 0}};
  script_.steps[SmtpStage::helo] = {{Step::send, {"250 scripted.test\r\n"}, 0}};
  script_.steps[SmtpStage::mail] = {{Step::send, {"250 sender ok\r\n"}, 0}};
  script_.steps[SmtpStage::rcpt] = {{Step::send, {"250 recipient ok\r\n"}, 0}};
  script_.steps[SmtpStage::data] = {{Step::send, {"354 go ahead\r\n"}, 0}};
  script_.steps[SmtpStage::end_of_data] = {{Step::send, {"250 queued\r\n"}, 0}};
  script_.steps[SmtpStage::quit] = {{Step::send, {"221 bye\r\n"}, 0}};
  script_.steps[SmtpStage::starttls] = {{Step::send, {"220 go ahead\r\n"}, 0}};
  script_.steps[SmtpStage::other] = {{Step::send, {"500 unknown command\r\n"}, 0}};
  // Started last, since the thread uses the listening socket, the wake pipe and the script as soon
  // as it runs.
  thread_ = std::thread([this] { run(); });
}

ScriptedSmtpServer::~ScriptedSmtpServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // This byte is never read, so it stays in the pipe and makes each later poll() of the wake end
  // return at once, in pause(), serve() and run() alike.
  char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  // The descriptors may be closed only after the thread has ended, since it polls them until then.
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void ScriptedSmtpServer::tls(const ScriptedTls& settings) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) throw std::runtime_error("SSL_CTX_new");
  // Owns the context from here on, so the exceptions below release it.
  std::shared_ptr<void> owner(context, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
  if (SSL_CTX_use_certificate_chain_file(context, settings.certificate_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The error queue belongs to the calling thread, which is also where the test runs its client;
    // old entries could be taken for errors of a later call there.
    ERR_clear_error();
    throw std::runtime_error("the server's certificate or key cannot be read");
  }
  if (settings.max_version != 0) {
    // Old protocol versions need the lowest security level to be offered at all.
    SSL_CTX_set_security_level(context, 0);
    // With a maximum of TLS 1.1 the server accepts 1.0 and 1.1 and nothing newer.
    SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(context, settings.max_version);
  }
  // Settings and context are replaced together after all files were read, so a call that throws
  // leaves the earlier identity in place.
  std::lock_guard<std::mutex> lock(mutex_);
  tls_ = settings;
  tls_context_ = std::move(owner);
}

bool ScriptedSmtpServer::tls_established() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tls_established_;
}

std::string ScriptedSmtpServer::plain_after_starttls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return plain_after_starttls_;
}

// Does the server side of the handshake on the connection's thread and notes the result. Without
// an identity it returns false, which closes the connection. The handshake itself runs without the
// mutex, so a test can ask for results while it is waiting.
bool ScriptedSmtpServer::start_tls(Connection& connection) {
  SSL_CTX* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    context = static_cast<SSL_CTX*>(tls_context_.get());
  }
  if (context == nullptr) return false;
  connection.ssl = SSL_new(context);
  if (connection.ssl == nullptr || SSL_set_fd(connection.ssl, connection.fd) != 1) return false;
  bool done = SSL_accept(connection.ssl) == 1;
  ERR_clear_error();
  std::lock_guard<std::mutex> lock(mutex_);
  tls_established_ = done;
  return done;
}

void ScriptedSmtpServer::reply(SmtpStage stage, std::string reply) {
  replies(stage, {std::move(reply)});
}

// Makes one step per text: the first arrival at the stage gets the first, the next arrival the
// second, and the last one repeats. An empty list leaves the stage without an answer.
void ScriptedSmtpServer::replies(SmtpStage stage, std::vector<std::string> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& steps = script_.steps[stage];
  steps.clear();
  for (auto& text : replies) steps.push_back({Step::send, {std::move(text)}, 0});
}

// Makes a single step sent in several writes with a pause between them, unlike replies(), whose
// texts answer separate commands.
void ScriptedSmtpServer::reply_in_pieces(SmtpStage stage, std::vector<std::string> pieces,
                                         int pause_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.steps[stage] = {{Step::send, std::move(pieces), pause_ms}};
}

void ScriptedSmtpServer::disconnect_at(SmtpStage stage) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.steps[stage] = {{Step::disconnect, {}, 0}};
}

void ScriptedSmtpServer::silent_at(SmtpStage stage) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.steps[stage] = {{Step::silent, {}, 0}};
}

// Sets a reply that goes out while the client is still sending text. With after_bytes at 0 it is
// attached to the reply to DATA instead, so the client can have it before it sends any text.
void ScriptedSmtpServer::reply_during_data(size_t after_bytes, std::string reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.data_error_after = after_bytes;
  script_.data_error_reply = std::move(reply);
}

// Holds commands and message text, decrypted when TLS is on; handshake bytes are not recorded.
std::string ScriptedSmtpServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

// Splits at CRLF, so a bare line feed stays inside its line. Text without a final CRLF still
// counts as a line, while a final CRLF adds no empty one.
std::vector<std::string> ScriptedSmtpServer::received_lines() const {
  std::string all = received();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(all.substr(start));
      break;
    }
    lines.push_back(all.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

bool ScriptedSmtpServer::wait_until_done(int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Asking for at least one connection keeps this from returning true before the client has
  // arrived.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return connections_ > 0 && !serving_; });
}

int ScriptedSmtpServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

void ScriptedSmtpServer::record(const char* bytes, size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A chunk that would pass the limit is left out whole, and the dialogue goes on.
  if (received_.size() + n <= kMaxTranscript) received_.append(bytes, n);
}

bool ScriptedSmtpServer::pause(int ms) {
  pollfd wake{wake_[0], POLLIN, 0};
  return ::poll(&wake, 1, ms) == 0;  // false when the server is told to stop
}

// Repeats after a partial write; false means that the client can no longer be reached.
bool ScriptedSmtpServer::send_all(Connection& connection, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = connection.write(bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Plays the next step of a stage. The result says whether the connection stays open, so a silent
// or empty stage returns true. Once *silent is set, no later stage is answered on this connection.
bool ScriptedSmtpServer::act(Connection& connection, Script& script, std::map<SmtpStage, size_t>& used,
                             SmtpStage stage, bool* silent, const std::string& trailer) {
  if (*silent) return true;
  const std::vector<Step>& steps = script.steps[stage];
  if (steps.empty()) return true;
  size_t index = used[stage]++;
  // With two steps the arrivals use index 0, then 1, and from the third on 1 again.
  const Step& step = steps[index < steps.size() ? index : steps.size() - 1];
  switch (step.kind) {
    case Step::disconnect:
      return false;
    case Step::silent:
      *silent = true;
      return true;
    case Step::send:
      for (size_t i = 0; i < step.pieces.size(); ++i) {
        if (i > 0 && !pause(step.pause_ms)) return false;
        const bool last = i + 1 == step.pieces.size();
        // The trailer joins the last piece in one write, so the client can receive both together.
        if (!send_all(connection, last ? step.pieces[i] + trailer : step.pieces[i])) return false;
      }
      return true;
  }
  return true;
}

// Runs one connection from greeting to close. Input is gathered in a buffer because one read may
// hold half a command or several commands; in_data switches from reading lines to looking for the
// final dot, and draining means that text is still recorded but no longer answered.
void ScriptedSmtpServer::serve(int fd, Script script) {
  Connection connection(fd);
  // A handshake or a read over TLS waits for the client at most this long.
  timeval limit{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ScriptedTls tls;
  {
    // Takes the TLS settings for this connection and clears the results of the one before.
    std::lock_guard<std::mutex> lock(mutex_);
    tls = tls_;
    tls_established_ = false;
    plain_after_starttls_.clear();
  }
  // Counts how often a stage was answered. It lives as long as the connection, so the EHLO after
  // STARTTLS gets the second reply, and a new connection starts with the first.
  std::map<SmtpStage, size_t> used;
  bool silent = false;
  bool in_data = false;
  bool draining = false;
  std::string input;              // command bytes not yet taken
  std::string data = "\r\n";      // the message text so far, after a virtual line end
  // Tells whether the reply just sent began with '3'. If DATA was refused, the next bytes are
  // commands and must not be taken as text. The count was already raised by act(), hence the minus
  // one.
  auto last_reply_was_go_ahead = [&](SmtpStage stage) {
    const std::vector<Step>& steps = script.steps[stage];
    if (steps.empty() || steps[0].kind != Step::send || steps[0].pieces.empty()) return false;
    size_t index = used[stage] - 1;
    const Step& step = steps[index < steps.size() ? index : steps.size() - 1];
    return !step.pieces.empty() && !step.pieces[0].empty() && step.pieces[0][0] == '3';
  };
  auto last_reply_was_220 = [&](SmtpStage stage) {
    const std::vector<Step>& steps = script.steps[stage];
    if (steps.empty() || used[stage] == 0) return false;
    size_t index = used[stage] - 1;
    const Step& step = steps[index < steps.size() ? index : steps.size() - 1];
    return step.kind == Step::send && !step.pieces.empty() && step.pieces[0].rfind("220", 0) == 0;
  };
  // With implicit TLS the handshake comes before the greeting; if it fails, nothing is sent.
  bool open = !tls.implicit || start_tls(connection);
  open = open && act(connection, script, used, SmtpStage::greeting, &silent, "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLifeMs);
  char chunk[16384];
  while (open && std::chrono::steady_clock::now() < deadline) {
    pollfd looks[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Does not wait when decrypted bytes are at hand, since the socket may stay quiet although
    // there is input to handle.
    int ready = ::poll(looks, 2, connection.buffered() ? 0 : kSliceMs);
    if (ready < 0) break;
    if (looks[1].revents != 0) break;
    if (!connection.buffered() && (ready == 0 || looks[0].revents == 0)) continue;
    ssize_t n = connection.read(chunk, sizeof chunk);
    if (n <= 0) break;  // the client closed its end
    // Recorded before it is interpreted, so the transcript also holds text that is drained.
    record(chunk, static_cast<size_t>(n));
    if (draining) continue;
    input.append(chunk, static_cast<size_t>(n));
    // Handles all complete commands of one read, as a client that pipelines may send several
    // together.
    while (open && !draining && !input.empty()) {
      if (in_data) {
        data += input;
        input.clear();
        // Leaves out the virtual line end at the front, which is there so that a dot on the very
        // first line is also found as the end of an empty message.
        size_t text_bytes = data.size() - 2;
        // The position equals the length of the text before the dot: for "Hi\r\n.\r\n" the buffer
        // is "\r\nHi\r\n.\r\n", the match is at 4, and "Hi\r\n" has 4 bytes.
        size_t end = data.find("\r\n.\r\n");
        if (!script.data_error_reply.empty() &&
            (end == std::string::npos ? text_bytes : end) >= script.data_error_after) {
          open = send_all(connection, script.data_error_reply);
          draining = true;
          break;
        }
        if (end == std::string::npos) break;
        // Skips the five bytes of the end mark; what follows is already the next command.
        input = data.substr(end + 5);
        data = "\r\n";
        in_data = false;
        open = act(connection, script, used, SmtpStage::end_of_data, &silent, "");
        continue;
      }
      // A command ends at the line feed. The carriage return stays in the line but does not matter
      // to stage_of(), and an unfinished line waits for the next read.
      size_t end = input.find('\n');
      if (end == std::string::npos) break;
      std::string line = input.substr(0, end);
      input.erase(0, end + 1);
      SmtpStage stage = stage_of(line);
      // A refusal due before any text goes out travels in the same segment as the go-ahead.
      const bool early = stage == SmtpStage::data && !script.data_error_reply.empty() &&
                         script.data_error_after == 0;
      open = act(connection, script, used, stage, &silent, early ? script.data_error_reply : "");
      // After a silent stage the commands are still taken from the buffer, but they change
      // nothing.
      if (!open || silent) continue;
      // TLS starts only after a 220 and with an identity. Without one the dialogue stays in the
      // clear, which lets a test script just the reply to STARTTLS.
      if (stage == SmtpStage::starttls && connection.ssl == nullptr && last_reply_was_220(stage) &&
          !tls.certificate_file.empty()) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Whatever was already read behind the STARTTLS line came in the clear. It is kept for
          // the test and then dropped, so that it cannot run as a command inside TLS.
          plain_after_starttls_ = input;
        }
        input.clear();
        if (tls.close_during_handshake) {
          pollfd hello{fd, POLLIN, 0};
          // Takes the client's first handshake bytes before closing; closing with unread input
          // could reset the connection instead of ending it normally.
          if (::poll(&hello, 1, 1000) > 0) (void)!::recv(fd, chunk, sizeof chunk, 0);
          open = false;
        } else {
          open = start_tls(connection);
        }
        continue;
      }
      if (stage == SmtpStage::data && last_reply_was_go_ahead(stage)) {
        in_data = true;
        // When the refusal went out together with the go-ahead, there is nothing left to answer,
        // so the text is just recorded until the client closes.
        draining = early;
      }
      if (stage == SmtpStage::quit) open = false;
    }
  }
}

void ScriptedSmtpServer::run() {
  // A client that goes away during a TLS write must not end the test program.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Blocks the signal for this thread and leaves the test's own threads as they were. A write to a
  // closed connection then fails with an error, which send_all() reports.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLifeMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd looks[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready = ::poll(looks, 2, kSliceMs);
    if (ready < 0 || looks[1].revents != 0) break;
    if (ready == 0 || looks[0].revents == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Script script;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Covers a stop that arrives between the poll and the accept; the new connection is then
      // closed without being counted.
      if (stopping_) {
        ::close(fd);
        break;
      }
      script = script_;
      // Raised under the same lock as serving_, so wait_until_done() cannot see a counted
      // connection that is not yet being served.
      ++connections_;
      serving_ = true;
    }
    serve(fd, std::move(script));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // By now serve() has returned and its socket is closed, so a test that waited can rely on
      // the descriptor being gone.
      serving_ = false;
    }
    changed_.notify_all();
  }
}

}  // namespace qor::test
