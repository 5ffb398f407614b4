// qor_fast_sink: an SMTP sink for the benchmarks that is never what is measured.
//
// It accepts sessions on one loopback port, answers every command at once (PIPELINING is
// offered and honoured: replies to a batch of commands go out in one write), discards the text
// of DATA while it counts messages and bytes, and checks how each message ends: a message counts
// as delivered only when it ends with CR LF "." CR LF. Lines that end in a bare line feed, and
// sessions that drop in the middle of DATA, are counted apart so that the harness can tell a
// faulty client from a fast one.
//
//   qor_fast_sink [--host 127.0.0.1] [--port N] [--max-sessions N]
//
// Port 0 (the default) picks a free port. The sink prints "ready PORT" on standard output once
// it listens. The command XSTAT answers "250 messages=M bytes=B sessions=S bare_lf=L
// aborted=A" (the harness reads it between runs); SIGTERM or SIGINT end the sink, which prints
// the same counts on standard error. Errors of set-up are reported on standard error with exit
// status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void on_stop_signal(int) { g_stop = 1; }

struct Counters {
  uint64_t messages = 0;   // ended with CR LF . CR LF
  uint64_t bytes = 0;      // DATA bytes before the final ". CR LF", as sent (dot-stuffed)
  uint64_t sessions = 0;   // sessions accepted
  uint64_t bare_lf = 0;    // lines of DATA that ended in LF without CR
  uint64_t aborted = 0;    // sessions that ended inside DATA
};

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
 private:
  int fd_;
};

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The scanner of the text of DATA: where the end of data lies, and what a line ended with.
// It keeps just enough state to find CR LF . CR LF across any split of the reads.
class DataScanner {
 public:
  void start() { state_ = kLineStart; last_byte_ = '\n'; size_ = 0; }
  // Scans data[0..n); returns the number of bytes that belong to the message (including its
  // terminator) when the end of data was found in them, or -1 when all n bytes were consumed.
  ptrdiff_t scan(const char* data, size_t n, Counters& counters) {
    size_t pos = 0;
    while (pos < n) {
      switch (state_) {
        case kInLine: {
          const void* lf = std::memchr(data + pos, '\n', n - pos);
          if (lf == nullptr) {
            pos = n;
            break;
          }
          size_t at = static_cast<size_t>(static_cast<const char*>(lf) - data);
          char before = at > 0 ? data[at - 1] : last_byte_;
          if (before == '\r') {
            state_ = kLineStart;
          } else {
            ++counters.bare_lf;  // a line that does not count as a line start
          }
          pos = at + 1;
          break;
        }
        case kLineStart:
          if (data[pos] == '.') { state_ = kDot; ++pos; } else { state_ = kInLine; }
          break;
        case kDot:
          if (data[pos] == '\r') { state_ = kDotCr; ++pos; } else { state_ = kInLine; }
          break;
        case kDotCr:
          if (data[pos] == '\n') {
            ++pos;
            size_ += pos;
            last_byte_ = '\n';
            state_ = kLineStart;
            return static_cast<ptrdiff_t>(pos);
          }
          state_ = kInLine;
          break;
      }
    }
    size_ += n;
    if (n > 0) last_byte_ = data[n - 1];
    return -1;
  }
  // Bytes of the message before its final ". CR LF".
  uint64_t message_bytes() const { return size_ >= 3 ? size_ - 3 : 0; }

 private:
  enum State { kInLine, kLineStart, kDot, kDotCr };
  State state_ = kLineStart;
  char last_byte_ = '\n';
  uint64_t size_ = 0;
};

class Session {
 public:
  Session(int fd, Counters& counters) : fd_(fd), counters_(counters) {}
  int fd() const { return fd_.get(); }
  bool in_data() const { return in_data_; }

  bool greet() { return reply("220 qor-fast-sink ESMTP\r\n") && flush(); }

  // Handles the bytes of one read; false when the session is over.
  bool feed(const char* data, size_t n) {
    size_t pos = 0;
    while (pos < n) {
      if (in_data_) {
        ptrdiff_t used = scanner_.scan(data + pos, n - pos, counters_);
        if (used < 0) break;
        pos += static_cast<size_t>(used);
        in_data_ = false;
        ++counters_.messages;
        counters_.bytes += scanner_.message_bytes();
        if (!reply("250 2.0.0 Ok: discarded\r\n")) return false;
        continue;
      }
      const void* lf = std::memchr(data + pos, '\n', n - pos);
      size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) + 1 : n;
      line_.append(data + pos, end - pos);
      pos = end;
      if (!lf) {
        if (line_.size() > 4096) return false;  // no command is that long
        break;
      }
      if (!command()) return false;
      line_.clear();
    }
    return flush();
  }

 private:
  bool reply(const char* text) { out_.append(text); return true; }
  bool flush() {
    if (out_.empty()) return !quit_;
    bool ok = write_all(fd_.get(), out_.data(), out_.size());
    out_.clear();
    return ok && !quit_;
  }

  static bool verb_is(const std::string& line, const char* verb) {
    size_t n = std::strlen(verb);
    if (line.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
      char c = line[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != verb[i]) return false;
    }
    return line.size() == n || line[n] == ' ' || line[n] == '\r' || line[n] == '\n';
  }

  bool command() {
    if (verb_is(line_, "EHLO")) {
      return reply("250-qor-fast-sink\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 SIZE 0\r\n");
    }
    if (verb_is(line_, "HELO")) return reply("250 qor-fast-sink\r\n");
    if (verb_is(line_, "MAIL")) return reply("250 2.1.0 Ok\r\n");
    if (verb_is(line_, "RCPT")) return reply("250 2.1.5 Ok\r\n");
    if (verb_is(line_, "DATA")) {
      in_data_ = true;
      scanner_.start();
      return reply("354 End data with <CR><LF>.<CR><LF>\r\n");
    }
    if (verb_is(line_, "RSET") || verb_is(line_, "NOOP")) return reply("250 2.0.0 Ok\r\n");
    if (verb_is(line_, "QUIT")) {
      quit_ = true;
      return reply("221 2.0.0 Bye\r\n");
    }
    if (verb_is(line_, "XSTAT")) {
      char text[256];
      std::snprintf(text, sizeof text,
                    "250 messages=%llu bytes=%llu sessions=%llu bare_lf=%llu aborted=%llu\r\n",
                    static_cast<unsigned long long>(counters_.messages),
                    static_cast<unsigned long long>(counters_.bytes),
                    static_cast<unsigned long long>(counters_.sessions),
                    static_cast<unsigned long long>(counters_.bare_lf),
                    static_cast<unsigned long long>(counters_.aborted));
      return reply(text);
    }
    return reply("502 5.5.2 Command not recognized\r\n");
  }

  Fd fd_;
  Counters& counters_;
  DataScanner scanner_;
  std::string line_;
  std::string out_;
  bool in_data_ = false;
  bool quit_ = false;
};

void print_counters(FILE* to, const Counters& c) {
  std::fprintf(to, "messages=%llu bytes=%llu sessions=%llu bare_lf=%llu aborted=%llu\n",
               static_cast<unsigned long long>(c.messages),
               static_cast<unsigned long long>(c.bytes),
               static_cast<unsigned long long>(c.sessions),
               static_cast<unsigned long long>(c.bare_lf),
               static_cast<unsigned long long>(c.aborted));
}

int usage() {
  std::fprintf(stderr, "usage: qor_fast_sink [--host ADDR] [--port N] [--max-sessions N]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  size_t max_sessions = 64;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--host") host = argv[++i];
    else if (arg == "--port") port = std::atoi(argv[++i]);
    else if (arg == "--max-sessions") max_sessions = std::strtoul(argv[++i], nullptr, 10);
    else return usage();
  }
  if (port < 0 || port > 65535 || max_sessions == 0) return usage();

  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  if (listener.get() < 0) { std::perror("socket"); return 1; }
  int one = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "qor_fast_sink: not an IPv4 address: %s\n", host.c_str());
    return 1;
  }
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener.get(), 128) != 0) {
    std::perror("qor_fast_sink: bind/listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("ready %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  Counters counters;
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<pollfd> fds;
  std::vector<char> buffer(1 << 20);
  while (!g_stop) {
    fds.clear();
    fds.push_back({listener.get(), static_cast<short>(sessions.size() < max_sessions ? POLLIN : 0), 0});
    for (auto& s : sessions) fds.push_back({s->fd(), POLLIN, 0});
    int ready = poll(fds.data(), fds.size(), 500);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::perror("qor_fast_sink: poll");
      return 1;
    }
    // Sessions first (their indices match fds[1..]); closed ones are removed afterwards.
    std::vector<bool> done(sessions.size(), false);
    for (size_t i = 0; i < sessions.size(); ++i) {
      if (fds[i + 1].revents == 0) continue;
      ssize_t n = ::recv(sessions[i]->fd(), buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !sessions[i]->feed(buffer.data(), static_cast<size_t>(n))) {
        if (sessions[i]->in_data()) ++counters.aborted;
        done[i] = true;
      }
    }
    for (size_t i = sessions.size(); i-- > 0;) {
      if (done[i]) sessions.erase(sessions.begin() + static_cast<ptrdiff_t>(i));
    }
    if (fds[0].revents & POLLIN) {
      int fd = ::accept(listener.get(), nullptr, nullptr);
      if (fd >= 0) {
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++counters.sessions;
        auto session = std::make_unique<Session>(fd, counters);
        if (session->greet()) sessions.push_back(std::move(session));
      }
    }
  }
  print_counters(stderr, counters);
  return 0;
}
