// The PIPE device: the reference's text is a command line, run by /bin/sh -c with a pipe to its
// standard input. Each record written goes to it followed by a line feed (gathered in a buffer
// of 64 KiB, so that a long body is not one system call per line). Standard output is the
// host's own; standard error is read by a thread of its own as the command runs, so a command
// that writes much to it never blocks against our writes, and every line of it reaches the host
// log when the file is closed.
//
// A command that stops reading makes the write (or the close, which sends what is buffered)
// answer HOST_RC_FAILED: SIGPIPE is held back for the write and taken away afterwards, so the
// host process never dies of it. A command that leaves its input unread for the host's time-out
// (it lives on but takes nothing: hung, or waiting for something else) is ended then, and the
// write fails too, so the host never waits on it for ever. The close ends the input, waits for
// the command (killing it after the host's time-out), and reports its outcome: a failure when
// the input could not all be written, and, with TRAPRC, when the command ended with a non-zero
// exit status or a signal. No process is left behind: every command started is waited for.
//
// The command runs in a process group of its own, so that the time-out ends everything it
// started (a mailer and the sendmail it runs), not only the shell: nothing the command would
// still deliver after the failure was reported, and nothing holding the host's output open. A
// command that ends by itself is not followed further: what it leaves running in the
// background (a sendmail's queue runner) is its own business.
//
// The end of the input alone cannot tell a mailer whether it has the whole message: a host
// killed while it writes ends the input too. So the command also gets the read end of a second
// pipe, its descriptor number in the environment variable QORMAIL_COMPLETION_FD; after a close
// that delivered every byte, and only then, the line "complete" is written there. A mailer that
// knows the variable hands nothing on without that line; one that does not ignores it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devices.h"
#include "qor/host.h"
#include "services.h"

extern char** environ;

namespace qor::kit {

namespace {

constexpr size_t kWriteBuffer = 64 * 1024;
constexpr size_t kErrorOutputKept = 64 * 1024;
constexpr char kCompletionVariable[] = "QORMAIL_COMPLETION_FD";
constexpr char kCompletionMark[] = "complete\n";

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

enum class WriteOutcome { written, reader_gone, stalled };

// Writes all of `data` to `fd` (which may be non-blocking) with SIGPIPE held back. `stalled`
// when the reader took no byte for `stall_ms` (-1: no limit), `reader_gone` when it has gone.
WriteOutcome write_all(int fd, const char* data, size_t n, int stall_ms = -1) {
  sigset_t pipe_signal, previous, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  WriteOutcome outcome = WriteOutcome::written;
  while (n > 0) {
    ssize_t written = ::write(fd, data, n);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) {
      pollfd room{fd, POLLOUT, 0};
      int ready = poll(&room, 1, stall_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        outcome = WriteOutcome::stalled;
        break;
      }
      continue;  // room, or the reader gone: the next write tells
    }
    if (written < 0) {
      outcome = WriteOutcome::reader_gone;
      break;
    }
    data += written;
    n -= static_cast<size_t>(written);
  }
  if (outcome == WriteOutcome::reader_gone && errno == EPIPE && !was_pending) {
    // Take away the SIGPIPE this write raised before the mask is restored.
    timespec zero{};
    while (sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return outcome;
}

std::string seconds_text(int32_t milliseconds) {
  std::string text = std::to_string(milliseconds / 1000);
  if (milliseconds % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(milliseconds % 1000));
    text += fraction;
    while (text.back() == '0') text.pop_back();
  }
  return text;
}

// Kills every process of the command's group, waits for its leader (the shell) and gives the
// rest a bounded moment (a fifth of a second; SIGKILL is not refused, but dying takes a turn of
// the scheduler) to be gone; the leader's wait status.
int end_process_group(pid_t leader) {
  kill(-leader, SIGKILL);
  int wait_status = 0;
  while (waitpid(leader, &wait_status, 0) < 0 && errno == EINTR) {
  }
  for (int pause = 0; pause < 20 && !(kill(-leader, 0) != 0 && errno == ESRCH); ++pause) {
    timespec step{0, 10 * 1000 * 1000};
    nanosleep(&step, nullptr);
  }
  return wait_status;
}

std::string describe_end(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "status " + std::to_string(wait_status);
}

class PipeFile : public DeviceFile {
 public:
  PipeFile(pid_t pid, int input, int errors, int completion, bool trap_rc,
           int32_t close_timeout_ms)
      : pid_(pid),
        input_(input),
        errors_fd_(errors),
        completion_fd_(completion),
        trap_rc_(trap_rc),
        close_timeout_ms_(close_timeout_ms) {}

  // Starts the reader of standard error; false when no thread can be started.
  bool start() {
    try {
      reader_ = std::thread([this] { read_errors(); });
      return true;
    } catch (...) {
      return false;
    }
  }

  ~PipeFile() override {
    if (pid_ > 0) close();
  }

  Status write(const char* record, int32_t length) override {
    if (length < 0 || (length > 0 && record == nullptr)) return HOST_RC_FAILED;
    if (broken_ || input_ < 0) return write_failure();
    if (length > 0) buffer_.append(record, static_cast<size_t>(length));
    buffer_ += '\n';
    if (buffer_.size() >= kWriteBuffer && !flush()) return write_failure();
    return 0;
  }

  Status read(char**, int32_t* length) override {
    if (length != nullptr) *length = 0;
    Host::current()->set_inserts({"reading from a PIPE file, which is open for output"});
    return HOST_RC_FAILED;
  }

  Status close() override {
    if (pid_ <= 0) return 0;
    bool input_complete = !broken_ && flush();
    close_fd(input_);
    if (input_complete) write_all(completion_fd_, kCompletionMark, sizeof kCompletionMark - 1);
    close_fd(completion_fd_);
    int wait_status = stalled_ ? stalled_wait_status_ : wait_for_command();
    record_pipe_command_end(wait_status);
    pid_ = -1;
    command_done_ = true;
    if (reader_.joinable()) reader_.join();
    close_fd(errors_fd_);
    log_error_output();

    Host* host = Host::current();
    const bool failed = !(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
    if (failed) host->write_log(1, 135, {describe_end(wait_status)});
    if (!input_complete) {
      host->write_log(1, 253, {stalled_ ? stall_text() : "the PIPE command stopped reading its input"});
      return HOST_RC_FAILED;
    }
    if (trap_rc_ && failed) return HOST_RC_FAILED;
    return 0;
  }

 private:
  bool flush() {
    if (buffer_.empty()) return true;
    WriteOutcome outcome = write_all(input_, buffer_.data(), buffer_.size(), close_timeout_ms_);
    bool ok = outcome == WriteOutcome::written;
    if (Host* host = Host::current(); ok && host != nullptr && host->config().on_bytes_sent) {
      host->config().on_bytes_sent(buffer_.size());
    }
    buffer_.clear();
    if (outcome == WriteOutcome::stalled) {
      // Taking nothing for the whole time-out: ended now, not waited for again at the close.
      stalled_wait_status_ = end_process_group(pid_);
      stalled_ = true;
    }
    if (!ok) broken_ = true;
    return ok;
  }

  std::string stall_text() const {
    return "the PIPE command took none of its input for " + seconds_text(close_timeout_ms_) +
           " s and was ended";
  }

  Status write_failure() {
    Host::current()->set_inserts(
        {stalled_ ? stall_text() : "the PIPE command stopped reading its input"});
    return HOST_RC_FAILED;
  }

  // Waits for the command after its input has ended; kills it when it outlasts the time-out.
  int wait_for_command() {
    int wait_status = 0;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    long pause_ns = 1000000;
    for (;;) {
      pid_t done = waitpid(pid_, &wait_status, WNOHANG);
      if (done == pid_) return wait_status;
      if (done < 0 && errno != EINTR) return wait_status;
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      long long elapsed_ms =
          (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (elapsed_ms >= close_timeout_ms_) break;
      timespec pause{0, pause_ns};
      nanosleep(&pause, nullptr);
      if (pause_ns < 20000000) pause_ns *= 2;
    }
    return end_process_group(pid_);
  }

  // The error reader: keeps the first 64 KiB of the command's standard error and counts the
  // rest. It ends at the end of the stream, or a second after the command has ended when a
  // process the command started still holds the stream open.
  void read_errors() {
    char chunk[4096];
    int idle_after_end = 0;
    for (;;) {
      pollfd watch{errors_fd_, POLLIN, 0};
      int ready = poll(&watch, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        if (command_done_ && ++idle_after_end >= 10) return;
        continue;
      }
      ssize_t n = ::read(errors_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      size_t room = kErrorOutputKept - error_output_.size();
      size_t keep = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
      error_output_.append(chunk, keep);
      error_bytes_dropped_ += static_cast<size_t>(n) - keep;
    }
  }

  void log_error_output() {
    Host* host = Host::current();
    size_t start = 0;
    while (start < error_output_.size()) {
      size_t end = error_output_.find('\n', start);
      if (end == std::string::npos) end = error_output_.size();
      host->write_log(1, 133, {error_output_.substr(start, end - start)});
      start = end + 1;
    }
    if (error_bytes_dropped_ > 0) {
      host->write_log(1, 134, {std::to_string(error_bytes_dropped_)});
    }
    error_output_.clear();
  }

  pid_t pid_;
  int input_;
  int errors_fd_;
  int completion_fd_;  // where the completion mark goes after a clean close
  bool trap_rc_;
  int32_t close_timeout_ms_;
  bool broken_ = false;
  bool stalled_ = false;         // ended for leaving its input unread for the time-out
  int stalled_wait_status_ = 0;  // the leader's wait status then
  std::string buffer_;
  std::atomic<bool> command_done_{false};
  std::string error_output_;  // written by the reader until it is joined
  size_t error_bytes_dropped_ = 0;
  std::thread reader_;
};

// The host's environment with QORMAIL_COMPLETION_FD naming the command's completion descriptor
// (any value the host itself was given is replaced).
std::vector<std::string> command_environment(int completion_fd) {
  std::vector<std::string> entries;
  const std::string prefix = std::string(kCompletionVariable) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) entries.emplace_back(*entry);
  }
  entries.push_back(prefix + std::to_string(completion_fd));
  return entries;
}

}  // namespace

std::unique_ptr<DeviceFile> open_pipe(const std::string& command, bool trap_rc,
                                      int32_t close_timeout_ms, Status* status) {
  Host* host = Host::current();
  int input[2] = {-1, -1};
  int errors[2] = {-1, -1};
  int completion[2] = {-1, -1};
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0 ||
      pipe2(completion, O_CLOEXEC) != 0) {
    host->set_inserts({std::string("no pipe for the PIPE command: ") + std::strerror(errno)});
    for (int* ends : {input, errors, completion}) {
      close_fd(ends[0]);
      close_fd(ends[1]);
    }
    *status = HOST_RC_FAILED;
    return nullptr;
  }
  // The command's end of the completion pipe keeps its number (dup2 onto itself clears
  // close-on-exec), so no descriptor the host passes on to the command is taken over.
  std::vector<std::string> environment = command_environment(completion[0]);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
  posix_spawn_file_actions_adddup2(&actions, completion[0], completion[0]);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::string shell_command = command;
  char shell[] = "/bin/sh";
  char name[] = "sh";
  char option[] = "-c";
  char* argv[] = {name, option, shell_command.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, shell, &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close_fd(input[0]);
  close_fd(errors[1]);
  close_fd(completion[0]);
  if (rc != 0) {
    close_fd(input[1]);
    close_fd(errors[0]);
    close_fd(completion[1]);
    host->set_inserts({std::string("the PIPE command could not be started: ") + std::strerror(rc)});
    *status = HOST_RC_FAILED;
    return nullptr;
  }
  // Our end of the input pipe does not block, so a command that takes nothing is noticed.
  ::fcntl(input[1], F_SETFL, ::fcntl(input[1], F_GETFL) | O_NONBLOCK);
  auto file = std::make_unique<PipeFile>(pid, input[1], errors[0], completion[1], trap_rc,
                                         close_timeout_ms);
  if (!file->start()) {
    // Without its error reader the command is not run: end it and wait for it.
    kill(-pid, SIGKILL);
    file->close();
    host->set_inserts({"no thread to read the PIPE command's error output"});
    *status = HOST_RC_FAILED;
    return nullptr;
  }
  *status = 0;
  return file;
}

}  // namespace qor::kit
