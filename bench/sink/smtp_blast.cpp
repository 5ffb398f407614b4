// qor_smtp_blast: the ceiling of a sink, as the fastest client we can write would see it.
//
// It runs sessions one after another, each EHLO, MAIL, RCPT, DATA, one message of SIZE bytes
// (lines of 78 characters and CR LF, prepared once, written in large blocks), "." and QUIT,
// waiting for every reply as an ordinary client does. It stops after SESSIONS sessions or after
// SECONDS seconds, whichever comes first, and prints one line:
//
//   sessions=N bytes=B seconds=T sessions_per_s=R mib_per_s=M
//
//   qor_smtp_blast --port N [--host 127.0.0.1] [--sessions N] [--size BYTES] [--seconds S]
//
// Any refusal or broken connection ends it with exit status 1 and the reply on standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class Connection {
 public:
  Connection(const sockaddr_in& addr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // The message goes out in few large writes; the last of them must not wait for an ack.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { if (fd_ >= 0) ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool send_all(const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  // Reads one reply (all its lines); true when its code begins with `expect`.
  bool expect(char expect, std::string* text) {
    text->clear();
    for (;;) {
      size_t lf;
      while ((lf = pending_.find('\n')) == std::string::npos) {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
      }
      std::string line = pending_.substr(0, lf + 1);
      pending_.erase(0, lf + 1);
      text->append(line);
      if (line.size() < 4) return false;
      if (line[3] != '-') return line[0] == expect;
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

int usage() {
  std::fprintf(stderr, "usage: qor_smtp_blast --port N [--host ADDR] [--sessions N] "
                       "[--size BYTES] [--seconds S]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  long sessions = 1000;
  long long size = 1024;
  double seconds = 30;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--host") host = argv[++i];
    else if (arg == "--port") port = std::atoi(argv[++i]);
    else if (arg == "--sessions") sessions = std::atol(argv[++i]);
    else if (arg == "--size") size = std::atoll(argv[++i]);
    else if (arg == "--seconds") seconds = std::atof(argv[++i]);
    else return usage();
  }
  if (port <= 0 || port > 65535 || sessions <= 0 || size < 0 || seconds <= 0) return usage();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return usage();

  // One block of whole lines, written as often as the size needs, then the rest of a line.
  std::string line(78, 'x');
  line += "\r\n";
  std::string block;
  while (block.size() + line.size() <= (1u << 20)) block += line;
  const std::string head = "From: blast@localhost\r\nTo: sink@localhost\r\nSubject: blast\r\n\r\n";
  const std::string dialogue = "MAIL FROM:<blast@localhost>\r\nRCPT TO:<sink@localhost>\r\n";

  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  long done = 0;
  unsigned long long bytes = 0;
  std::string reply;
  while (done < sessions && elapsed() < seconds) {
    Connection c(addr);
    if (!c.ok()) { std::perror("qor_smtp_blast: connect"); return 1; }
    bool ok = c.expect('2', &reply) && c.send_all("EHLO blast\r\n", 12) && c.expect('2', &reply) &&
              c.send_all(dialogue.data(), dialogue.size()) && c.expect('2', &reply) &&
              c.expect('2', &reply) && c.send_all("DATA\r\n", 6) && c.expect('3', &reply) &&
              c.send_all(head.data(), head.size());
    long long left = size;
    while (ok && left > 0) {
      size_t n = static_cast<size_t>(left < static_cast<long long>(block.size()) ? left : block.size());
      if (n < block.size()) n = n / line.size() * line.size();  // whole lines only
      if (n == 0) break;
      ok = c.send_all(block.data(), n);
      left -= static_cast<long long>(n);
      bytes += n;
    }
    ok = ok && c.send_all(".\r\n", 3) && c.expect('2', &reply) && c.send_all("QUIT\r\n", 6) &&
         c.expect('2', &reply);
    if (!ok) {
      std::fprintf(stderr, "qor_smtp_blast: session %ld failed: %s\n", done + 1, reply.c_str());
      return 1;
    }
    ++done;
  }
  double t = elapsed();
  std::printf("sessions=%ld bytes=%llu seconds=%.6f sessions_per_s=%.1f mib_per_s=%.1f\n", done,
              bytes, t, done / t, bytes / t / 1048576.0);
  return 0;
}
