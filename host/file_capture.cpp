// The capture of once-readable files for reading as records. See file_capture.h.
//
// A pipe is read with a poll that waits at most the reply time-out (EMAILTIMEOUT) for each
// piece, so a FIFO that no writer ever opens, or a writer that stops without closing, ends in a
// failure instead of a hang. A capture waiting for its second reading is kept by the host, one
// per pipe (device and inode), and closed when it is read, replaced or the host ends.
//
// The kind of file is told from its name before anything is opened (a device is never opened),
// and again from the descriptor, opened without waiting: a name that changed in between (an
// ordinary file swapped for a FIFO without a writer, or for a device) is refused, not waited on.
#include "file_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "internal.h"
#include "phase_timeouts.h"
#include "qor/host.h"
#include "services.h"
#include "socket_table.h"
#include "qor/descriptor.h"

namespace qor::kit {

namespace {

constexpr long long kDefaultLimit = 1LL << 30;
constexpr size_t kChunk = 64 * 1024;

using Descriptor = qor::Descriptor;

struct Captures {
  std::map<std::pair<dev_t, ino_t>, int> files;  // pipe -> its capture
  Captures() = default;
  Captures(const Captures&) = delete;
  ~Captures() {
    for (auto& [key, fd] : files) ::close(fd);
  }
};

Status failure(const std::string& path, const std::string& why) {
  Host::current()->set_inserts({path + ": " + why});
  return HOST_RC_FAILED;
}

bool write_all(int fd, const char* bytes, size_t n) {
  while (n > 0) {
    ssize_t written = ::write(fd, bytes, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

// An unlinked temporary file in $TMPDIR (else /tmp), readable by this process only.
int temporary_file() {
  const char* folder = std::getenv("TMPDIR");
  std::string pattern = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                        "/qor-capture-XXXXXX";
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(pattern.c_str());
  return fd;
}

// Opens `path` without waiting (a FIFO without a writer) and checks that it still is the kind
// of file its name was: a name changed in between (to a FIFO, a device) is refused.
int open_as(const std::string& path, bool fifo, Status* status) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    *status = failure(path, std::strerror(errno));
    return -1;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    *status = failure(path, std::strerror(errno));
    return -1;
  }
  if (fifo ? !S_ISFIFO(info.st_mode) : !S_ISREG(info.st_mode)) {
    *status = failure(path, "changed into another kind of file while it was opened");
    return -1;
  }
  if (!fifo) ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return file.release();
}

// Reads the pipe at `path` to its end into a new temporary file.
int capture(const std::string& path, Status* status) {
  Descriptor pipe(open_as(path, true, status));
  if (pipe.get() < 0) return -1;
  Descriptor copy(temporary_file());
  if (copy.get() < 0) {
    *status = failure(path, std::string("no temporary file for its capture: ") + std::strerror(errno));
    return -1;
  }
  const long long limit = capture_limit();
  if (limit < 0) {
    *status = failure(path, "EMAILATTACHMAX=" + *Host::current()->option("EMAILATTACHMAX") +
                                " is not a size (bytes, or a number with K, M or G)");
    return -1;
  }
  const int timeout = reply_timeout_ms();
  std::string chunk(kChunk, '\0');
  long long total = 0;
  for (;;) {
    struct pollfd wanted = {pipe.get(), POLLIN, 0};
    int ready = ::poll(&wanted, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      *status = failure(path, "no data and no end within " + seconds_text(timeout) +
                                  " s (a pipe or FIFO without a writer?)");
      return -1;
    }
    ssize_t n = ::read(pipe.get(), chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      *status = failure(path, std::strerror(errno));
      return -1;
    }
    if (n == 0) break;
    total += n;
    if (total > limit) {
      *status = failure(path, "more than " + std::to_string(limit) +
                                  " bytes (the limit EMAILATTACHMAX)");
      return -1;
    }
    if (!write_all(copy.get(), chunk.data(), static_cast<size_t>(n))) {
      *status = failure(path, std::string("capture not written: ") + std::strerror(errno));
      return -1;
    }
  }
  return copy.release();
}

}  // namespace

long long capture_limit() {
  std::optional<std::string> text = Host::current()->option("EMAILATTACHMAX");
  if (!text || text->empty()) return kDefaultLimit;
  char* end = nullptr;
  long long value = std::strtoll(text->c_str(), &end, 10);
  long long unit = 1;
  if (*end == 'K' || *end == 'k') unit = 1LL << 10;
  if (*end == 'M' || *end == 'm') unit = 1LL << 20;
  if (*end == 'G' || *end == 'g') unit = 1LL << 30;
  if (unit != 1) ++end;
  if (end == text->c_str() || *end != '\0' || value < 0 || value > (1LL << 50) / unit) {
    return -1;
  }
  return value * unit;
}

int open_for_reading(const std::string& path, bool first_reading, Status* status) {
  *status = 0;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    *status = failure(path, std::strerror(errno));
    return -1;
  }
  if (S_ISDIR(info.st_mode)) {
    *status = failure(path, "is a directory");
    return -1;
  }
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
    *status = failure(path, "is a device, not a file");
    return -1;
  }
  if (S_ISSOCK(info.st_mode)) {
    *status = failure(path, "is a socket, not a file");
    return -1;
  }
  if (!S_ISFIFO(info.st_mode)) return open_as(path, false, status);
  Captures& captures = Host::current()->state<Captures>();
  auto key = std::make_pair(info.st_dev, info.st_ino);
  auto found = captures.files.find(key);
  if (found != captures.files.end() && !first_reading) {  // the capture the first reading made
    Descriptor kept(found->second);
    captures.files.erase(found);
    if (::lseek(kept.get(), 0, SEEK_SET) != 0) {
      *status = failure(path, std::string("capture not readable: ") + std::strerror(errno));
      return -1;
    }
    return kept.release();
  }
  if (found != captures.files.end()) {  // an earlier delivery's, never read again: let it go
    ::close(found->second);
    captures.files.erase(found);
  }
  Descriptor fresh(capture(path, status));
  if (fresh.get() < 0) return -1;
  if (first_reading) {
    int copy = ::fcntl(fresh.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      *status = failure(path, std::string("capture not kept: ") + std::strerror(errno));
      return -1;
    }
    captures.files.emplace(key, copy);
  }
  if (::lseek(fresh.get(), 0, SEEK_SET) != 0) {
    *status = failure(path, std::string("capture not readable: ") + std::strerror(errno));
    return -1;
  }
  return fresh.release();
}

}  // namespace qor::kit
