// Reading of the completion mark: the descriptor from QORMAIL_COMPLETION_FD, read to its end
// once standard input has ended; exactly "complete\n" is a complete input.
#include "completion_mark.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "failure.h"

namespace qormailer {

namespace {

// Takes a descriptor out of the environment at construction and later reads it to judge whether
// the input was whole. Construction has to come before a child is started, and require() after
// standard input has ended, because its read waits for the sender. Between them fd_ holds the
// state, with -1 for no mark awaited.
constexpr char VARIABLE[] = "QORMAIL_COMPLETION_FD";
constexpr char MARK[] = "complete\n";

}  // namespace

CompletionMark::CompletionMark() {
  const char* value = std::getenv(VARIABLE);
  if (value == nullptr) return;
  std::string text = value;
  ::unsetenv(VARIABLE);
  char* end = nullptr;
  errno = 0;
  long fd = std::strtol(text.c_str(), &end, 10);
  // An empty value would parse as 0, which is standard input, so it is refused by itself. The
  // fcntl call both proves the descriptor open and marks it close-on-exec.
  if (text.empty() || *end != '\0' || errno != 0 || fd < 0 || fd > 1 << 20 ||
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0) {
    throw Failure(EXIT_USAGE, std::string(VARIABLE) + "=" + text +
                                  " does not name an open descriptor; nothing delivered");
  }
  fd_ = static_cast<int>(fd);
}

CompletionMark::~CompletionMark() {
  if (fd_ >= 0) ::close(fd_);
}

void CompletionMark::require() {
  if (fd_ < 0) return;
  std::string got;
  char chunk[64];
  // The mark has 9 characters and sizeof adds the NUL, so reading stops at the end or past 10
  // bytes, too many to match.
  while (got.size() <= sizeof MARK) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd_);
  fd_ = -1;
  if (got != MARK) {
    throw Failure(EXIT_IO_ERROR,
                  "the input was cut short (its sender did not mark it complete): nothing "
                  "delivered");
  }
}

}  // namespace qormailer
