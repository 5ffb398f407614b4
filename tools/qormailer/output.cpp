// The buffered message writer.
#include "output.h"

#include <unistd.h>

#include <cerrno>

namespace qormailer {

// Collects small writes in a buffer and hands them to the descriptor in order, resuming after
// partial writes. Buffered bytes go out only when space runs short or on flush().
Output::Output(int fd) : fd_(fd), capacity_(256 * 1024) { buffer_.reserve(capacity_); }

void Output::drain() {
  send(buffer_);
  buffer_.clear();
}

void Output::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero sets no errno, so EIO stands in.
    if (n <= 0) throw OutputBroken(n == 0 ? EIO : errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace qormailer
