// The command of EMAILPWCOMMAND as a source of a login's secret (command_secret, login_secret.h).
//
// The command text is split into words as a POSIX shell splits them (blanks separate words;
// single quotes keep everything; double quotes keep all but a backslash before $ ` " \; a
// backslash outside quotes keeps the next character) and nothing else: no variables, no
// globbing, no pipes. The first word names the program, found through PATH, and it runs without
// a shell, with standard input from /dev/null, standard error the host's, and standard output
// read by us: its first line (without CR LF) is the secret. The rest of the output is read and
// thrown away while the command runs, so it is never cut off in mid-write; once it has ended, a
// process it left behind holding the output open is not waited for. A command that does not finish
// within the time-out is killed; one that fails, or prints no first line, is a failure.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "login_secret.h"
#include "phase_timeouts.h"
#include "qor/host.h"
#include "services.h"
#include "qor/descriptor.h"

extern char** environ;

namespace qor::kit {

namespace {

constexpr char OPTION[] = "EMAILPWCOMMAND";
constexpr size_t OUTPUT_MAX_BYTES = 1 << 20;  // read past the first line, then no more
constexpr int LINGER_CHECK_MS = 20;           // how often an ended command is looked for

using Clock = std::chrono::steady_clock;

Status refuse(const std::string& why) {
  Host::current()->set_inserts({std::string(OPTION) + ": " + why});
  return RC_AUTHFAIL;
}

// The words of the command; false (and the reason) for an unclosed quote or no word at all.
bool split_words(const std::string& text, std::vector<std::string>* words, std::string* why) {
  enum { between, word, single_quoted, double_quoted } state = between;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (state) {
      case between:
      case word:
        if (c == ' ' || c == '\t' || c == '\n') {
          if (state == word) words->push_back(current);
          current.clear();
          state = between;
        } else if (c == '\'') {
          state = single_quoted;
        } else if (c == '"') {
          state = double_quoted;
        } else if (c == '\\' && i + 1 < text.size()) {
          if (text[++i] != '\n') current += text[i];
          state = word;
        } else {
          current += c;
          state = word;
        }
        break;
      case single_quoted:
        if (c == '\'') state = word;
        else current += c;
        break;
      case double_quoted:
        if (c == '"') {
          state = word;
        } else if (c == '\\' && i + 1 < text.size() &&
                   std::strchr("$`\"\\\n", text[i + 1]) != nullptr) {
          if (text[++i] != '\n') current += text[i];
        } else {
          current += c;
        }
        break;
    }
  }
  if (state == single_quoted || state == double_quoted) {
    *why = "the command has an unclosed quote";
    return false;
  }
  if (state == word) words->push_back(current);
  if (words->empty()) {
    *why = "the command is empty";
    return false;
  }
  return true;
}

using Descriptor = qor::Descriptor;

// A started command: waited for on every path, killed first when it has not ended by then.
class Child {
 public:
  Child() = default;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t* pid() { return &pid_; }

  // Waits until the command ends or `until`; true with its wait status when it ended.
  bool wait_until(Clock::time_point until, int* status) {
    for (;;) {
      pid_t ended = ::waitpid(pid_, status, WNOHANG);
      if (ended == pid_) {
        pid_ = -1;
        return true;
      }
      if (ended < 0 && errno != EINTR) {
        pid_ = -1;
        *status = -1;
        return true;
      }
      if (Clock::now() >= until) return false;
      ::usleep(5000);
    }
  }

 private:
  pid_t pid_ = -1;
};

int left_ms(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Status command_secret(const std::string& command, int timeout_ms, const char* bound,
                      SecretText* secret) {
  std::vector<std::string> words;
  std::string why;
  if (!split_words(command, &words, &why)) return refuse(why);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return refuse(std::string("no pipe: ") + std::strerror(errno));
  Descriptor output(ends[0]);
  Descriptor child_output(ends[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, child_output.get(), 1);
  // The command starts with the signals as a program expects them, whatever the host ignores.
  sigset_t defaults;
  sigset_t none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  Child child;
  int spawned = ::posix_spawnp(child.pid(), argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  child_output.reset();
  if (spawned != 0) {
    *child.pid() = -1;
    return refuse("cannot run " + words[0] + ": " + std::strerror(spawned));
  }

  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  secret->clear();
  bool line_complete = false;
  bool too_long = false;
  size_t total = 0;
  char chunk[4096];
  int status = 0;
  bool ended = false;
  for (;;) {
    // Once the first line is in, the output is read only while the command runs: a process it
    // left behind (an agent it started) may hold the output open long after it ended.
    int wait_ms = left_ms(until);
    if (line_complete && wait_ms > LINGER_CHECK_MS) wait_ms = LINGER_CHECK_MS;
    pollfd look{output.get(), POLLIN, 0};
    int ready = ::poll(&look, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && line_complete && Clock::now() < until) {
      if (child.wait_until(Clock::now(), &status)) {
        ended = true;
        break;
      }
      continue;
    }
    if (ready <= 0) break;  // the time-out (or a failing poll): the command is killed below
    ssize_t n = ::read(output.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      line_complete = true;  // the end of the output ends the first line too
      break;
    }
    size_t taken = 0;
    while (!line_complete && taken < static_cast<size_t>(n)) {
      if (chunk[taken] == '\n') {
        line_complete = true;
      } else if (!secret->append(&chunk[taken], 1)) {
        too_long = true;
        line_complete = true;
      }
      ++taken;
    }
    ::explicit_bzero(chunk, sizeof chunk);
    total += static_cast<size_t>(n);
    if (total > OUTPUT_MAX_BYTES) break;
  }
  output.reset();
  if (!ended && !child.wait_until(until, &status)) {
    secret->clear();
    return refuse(words[0] + " did not finish within " + seconds_text(timeout_ms) + " s (" +
                  bound + ")");
  }
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    secret->clear();
    if (status != -1 && WIFSIGNALED(status)) {
      return refuse(words[0] + " was ended by signal " + std::to_string(WTERMSIG(status)));
    }
    return refuse(words[0] + " failed (exit status " +
                  std::to_string(status == -1 ? -1 : WEXITSTATUS(status)) + ")");
  }
  if (too_long) {
    secret->clear();
    return refuse(words[0] + " printed a first line longer than " +
                  std::to_string(LOGIN_SECRET_MAX) + " bytes");
  }
  secret->drop_final('\r');
  if (!line_complete || secret->value().empty()) {
    secret->clear();
    return refuse(words[0] + " printed no secret on its first line");
  }
  return 0;
}

}  // namespace qor::kit
