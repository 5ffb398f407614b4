// Opening and reading attachments: the kind of file decides, read once into a spool.
#include "attachment_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "failure.h"

namespace qormailer {

namespace {

constexpr size_t CHUNK = 1 << 20;

Failure refused(const std::string& path, const std::string& why) {
  return Failure(EXIT_NO_INPUT, "cannot attach " + path + ": " + why);
}

Failure unreadable(const std::string& path) {
  return Failure(EXIT_NO_INPUT, "cannot read the attachment " + path + ": " + std::strerror(errno));
}

// A number from the environment, or the default when it is unset or not a positive number up
// to `most` (beyond it, the most).
double setting(const char* name, double fallback, double most) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value > 0)) return fallback;
  return value < most ? value : most;
}

// Owns one file descriptor.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Why a file of this kind cannot be attached; empty when it can.
std::string refusal(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return "it is a folder";
  if (S_ISCHR(info.st_mode)) return "it is a character device, not a file";
  if (S_ISBLK(info.st_mode)) return "it is a block device, not a file";
  if (S_ISSOCK(info.st_mode)) return "it is a socket, not a file";
  if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) return "it is not a file";
  struct stat input;
  if (::fstat(STDIN_FILENO, &input) == 0 && input.st_dev == info.st_dev &&
      input.st_ino == info.st_ino) {
    return "it is qormailer's own standard input, the body of the message";
  }
  return "";
}

// Waits until the pipe has bytes or its end; false after the time-out.
bool writer_came(int fd, double seconds) {
  pollfd watch{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&watch, 1, static_cast<int>(seconds * 1000));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

void read_attachment_once(const std::string& path, SpooledText& into) {
  struct stat named;
  if (::stat(path.c_str(), &named) == 0 && S_ISSOCK(named.st_mode)) {
    throw refused(path, refusal(named));  // a socket cannot be opened, only said to be one
  }
  // Not blocking: opening a FIFO without a writer must not wait, nor a device do anything.
  OpenFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) throw unreadable(path);
  struct stat info;
  if (::fstat(file.get(), &info) != 0) throw unreadable(path);
  if (std::string why = refusal(info); !why.empty()) throw refused(path, why);

  const bool pipe = S_ISFIFO(info.st_mode);
  const double pipe_limit = setting("QORMAILER_PIPE_LIMIT", 1 << 30, 1e18);
  const uint64_t limit = pipe ? static_cast<uint64_t>(pipe_limit)
                              : static_cast<uint64_t>(info.st_size);
  // A pipe stays non-blocking: every wait for its next bytes is bounded, the first (a FIFO
  // that no program has opened yet) and every later one (a writer that stops without closing).
  const double wait = setting("QORMAILER_PIPE_TIMEOUT", 60, 86400);
  bool wrote = false;
  std::vector<char> chunk(CHUNK);
  uint64_t total = 0;
  for (;;) {
    // A regular file is read to the size it had; one byte more tells a pipe over its limit.
    uint64_t room = limit - total + (pipe ? 1 : 0);
    if (room == 0) break;
    if (pipe && !writer_came(file.get(), wait)) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", wait);
      throw refused(path, std::string(wrote ? "the program writing to the pipe stopped for "
                                            : "no program wrote to the pipe within ") +
                              seconds + (wrote ? " seconds without closing it" : " seconds") +
                              " (QORMAILER_PIPE_TIMEOUT)");
    }
    size_t want = room < CHUNK ? static_cast<size_t>(room) : CHUNK;
    ssize_t n = ::read(file.get(), chunk.data(), want);
    if (n < 0 && (errno == EINTR || (pipe && errno == EAGAIN))) continue;
    if (n < 0) throw unreadable(path);
    wrote = true;
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (pipe && total > limit) {
      throw refused(path, "the pipe gave more than " + std::to_string(limit) +
                              " bytes (QORMAILER_PIPE_LIMIT)");
    }
    into.append(std::string_view(chunk.data(), static_cast<size_t>(n)));
  }
}

}  // namespace qormailer
