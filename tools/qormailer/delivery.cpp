// Outbox and sendmail delivery.
#include "delivery.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "failure.h"
#include "qor/descriptor.h"

// Writes a composed message either to a file that is then renamed into place or down a pipe to a
// program, and reports trouble as a Failure. Both paths give the composer an Output over a
// descriptor and flush it before the result is judged. A broken write arrives as OutputBroken;
// other exceptions of the composer pass through. Small owner objects then undo the unfinished
// work, so their scopes and their order of declaration matter.
extern char** environ;

namespace qormailer {

namespace {

using Descriptor = qor::Descriptor;

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

void make_directory(const std::string& path) {
  // An existing folder will do, but mkdir also says EEXIST of a plain file, so stat has to confirm
  // what is there.
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
    errno = ENOTDIR;
  }
  throw Failure(EXIT_CANT_CREATE, system_error("cannot create the outbox folder " + path));
}

// Removes a file in tmp/ unless it was renamed into new/.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

// The sendmail program while qormailer writes to it: ended and waited for unless its status is
// taken, so that a composition that fails half-way never lets it take a cut input for a message.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    // pid_ is -1 once wait() has taken the status. Without this test, kill with -1 would signal
    // every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The exit status, once the program has ended by itself.
  int wait(const std::string& program) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) throw Failure(EXIT_UNAVAILABLE, system_error("waiting for " + program));
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// SIGPIPE ignored while it lives: a program that stops reading early must not kill us; its
// exit status tells what happened.
class PipeSignalIgnored {
 public:
  PipeSignalIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous_);
  }
  ~PipeSignalIgnored() { ::sigaction(SIGPIPE, &previous_, nullptr); }
  PipeSignalIgnored(const PipeSignalIgnored&) = delete;
  PipeSignalIgnored& operator=(const PipeSignalIgnored&) = delete;

 private:
  struct sigaction previous_ {};
};

// A name no other delivery uses: seconds, microseconds, process and a random part, and the host.
std::string unique_name() {
  struct timeval now;
  ::gettimeofday(&now, nullptr);
  char host[256] = "localhost";
  ::gethostname(host, sizeof host - 1);
  for (char* c = host; *c != '\0'; ++c) {
    if (*c == '/' || *c == ':') *c = '_';
  }
  std::random_device device;
  return std::to_string(now.tv_sec) + ".M" + std::to_string(now.tv_usec) + "P" +
         std::to_string(::getpid()) + "R" + std::to_string(device()) + "." + host;
}

}  // namespace

std::string outbox_spool_folder(const std::string& outbox) {
  make_directory(outbox);
  for (const char* sub : {"/tmp", "/new", "/cur"}) make_directory(outbox + sub);
  return outbox + "/tmp";
}

std::string deliver_to_outbox(const Composer& compose, const std::string& outbox) {
  outbox_spool_folder(outbox);
  std::string name = unique_name();
  std::string temporary = outbox + "/tmp/" + name;
  std::string final_path = outbox + "/new/" + name;
  Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.get() < 0) throw Failure(EXIT_CANT_CREATE, system_error("cannot write " + temporary));
  TemporaryFile unfinished(temporary);
  bool written = true;
  try {
    Output out(file.get());
    compose(out);
    out.flush();
  } catch (const OutputBroken& broken) {
    // system_error() below reads errno, so the error of the failed write is put back there.
    errno = broken.error();
    written = false;
  }
  if (written && ::fsync(file.get()) != 0) written = false;
  int close_status = ::close(file.release());
  // The tests run from left to right, so the rename is tried only for a message that was written,
  // synced and closed without error. The close counts because some file systems report a failed
  // write only then.
  if (!written || close_status != 0 || ::rename(temporary.c_str(), final_path.c_str()) != 0) {
    throw Failure(EXIT_CANT_CREATE, system_error("cannot store the message in " + outbox));
  }
  unfinished.keep();
  // The new name is sure to outlast a crash only once the folder is synced too. A failure here is
  // not reported, as the message is already in new/.
  Descriptor folder(::open((outbox + "/new").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return final_path;
}

void deliver_to_sendmail(const std::string& program, const Composer& compose,
                         const std::string& sender, const std::vector<std::string>& recipients) {
  int fds[2];
  // Close-on-exec keeps the write end out of the program, which would otherwise hold its own input
  // open and never see it end. The copy that dup2 makes on standard input stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Failure(EXIT_UNAVAILABLE, system_error("pipe"));
  Descriptor read_end(fds[0]), write_end(fds[1]);

  // With -i, a line holding a single dot does not end the message.
  std::vector<std::string> words = {program, "-i"};
  if (!sender.empty()) words.insert(words.end(), {"-f", sender});
  words.push_back("--");
  words.insert(words.end(), recipients.begin(), recipients.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO);
  pid_t child = -1;
  int spawned = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // posix_spawnp returns the error number instead of setting errno.
    errno = spawned;
    throw Failure(EXIT_UNAVAILABLE, system_error("cannot start " + program));
  }
  // Declared after write_end and so destroyed before it: when the composer throws, the program is
  // killed while its input is still open and sees no end of file after half a message.
  Child running(child);
  // With this copy closed, a program that quits early makes the writes fail with EPIPE instead of
  // blocking on a full pipe.
  read_end.reset();

  bool written = true;
  {
    // Begins only after the spawn, because an ignored signal stays ignored across exec and the
    // program would inherit that.
    PipeSignalIgnored quiet;
    try {
      Output out(write_end.get());
      compose(out);
      out.flush();
    } catch (const OutputBroken&) {
      written = false;
    }
  }
  // Only now, with the message whole (or refused by the program), does its input end.
  write_end.reset();
  int status = running.wait(program);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && written) return;
  // Tested before written is, so a program that exits with 75 without reading everything still
  // counts as a temporary failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == EXIT_TEMPORARY) {
    throw Failure(EXIT_TEMPORARY, program + " asked to try again later (exit status 75)");
  }
  if (WIFSIGNALED(status)) {
    throw Failure(EXIT_UNAVAILABLE, program + " ended by signal " + std::to_string(WTERMSIG(status)));
  }
  if (!written) throw Failure(EXIT_UNAVAILABLE, program + " did not read the whole message");
  throw Failure(EXIT_UNAVAILABLE,
                program + " failed with exit status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace qormailer
