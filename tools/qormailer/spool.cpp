// Spool files: an unnamed temporary file, a write buffer, reads with pread from the start.
#include "spool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "failure.h"

namespace qormailer {

namespace {

// Keeps bytes in a nameless temporary file behind a write buffer. append() fills the buffer and
// flush() empties it to the file; read() flushes first, then goes through the file from offset
// zero, so it sees everything appended so far. The descriptor belongs to the Spool and closing it
// frees the disk space.
constexpr size_t BUFFER = 1 << 20;

Failure disk_failure(const std::string& what, const std::string& folder) {
  return Failure(EXIT_CANT_CREATE,
                 what + " a temporary file in " + folder + ": " + std::strerror(errno));
}

}  // namespace

Spool::Spool(const std::string& folder) : folder_(folder) {
  fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // A file system without unnamed files: make one with a name and take the name away.
    std::string pattern = folder + "/.qormailer-spool-XXXXXX";
    // mkostemp writes the chosen name into `pattern`, which the unlink below needs.
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw disk_failure("cannot make", folder);
    ::unlink(pattern.c_str());
  }
}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

void Spool::append(std::string_view bytes) {
  size_ += bytes.size();
  if (pending_.size() + bytes.size() > BUFFER) flush();
  // `pending_` is empty here: had it held anything, the sum would have exceeded BUFFER and been
  // flushed above. The assignment therefore loses nothing.
  if (bytes.size() >= BUFFER) {
    pending_.assign(bytes.data(), bytes.size());
    flush();
    return;
  }
  pending_.append(bytes.data(), bytes.size());
}

void Spool::flush() const {
  size_t done = 0;
  while (done < pending_.size()) {
    ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero write sets no errno, and the failure message is built from it.
      if (n == 0) errno = ENOSPC;
      throw disk_failure("cannot write", folder_);
    }
    done += static_cast<size_t>(n);
  }
  pending_.clear();
}

void Spool::read(const std::function<void(std::string_view)>& each) const {
  flush();
  std::string().swap(pending_);  // a spool that is read is complete: its buffer goes
  std::vector<char> chunk(BUFFER);
  uint64_t offset = 0;
  while (offset < size_) {
    size_t want = size_ - offset < BUFFER ? static_cast<size_t>(size_ - offset) : BUFFER;
    // pread leaves the file position alone, so writes continue at the end even after a read.
    ssize_t n = ::pread(fd_, chunk.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      throw disk_failure("cannot read back", folder_);
    }
    // The view points into a reused chunk and is valid only during the call. A short read just
    // makes a smaller piece.
    each(std::string_view(chunk.data(), static_cast<size_t>(n)));
    offset += static_cast<uint64_t>(n);
  }
}

std::string temporary_folder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && folder[0] == '/' ? folder : "/tmp";
}

}  // namespace qormailer
