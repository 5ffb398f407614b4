// The PIPE device through the real /bin/sh: records reach the command's standard input each with
// a line feed, TRAPRC turns a non-zero exit status into a failing close, standard error reaches
// the host log (a lot of it without a deadlock), a command that stops reading gives a failure
// status rather than killing the host, a command that outlasts the close is ended with every
// process it started, the completion mark follows a clean close and nothing else, and no process,
// descriptor, reference or token list is left behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <dirent.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "device_support.h"
#include "qor/host.h"
#include "qor/host_resources.h"
#include "services.h"

namespace {

using namespace qor;
using namespace qor::kit;
using qor::test::TempDir;

const char kPipe[] = "PIPE    ";

// The option list the module builds for TRAPRC, parsed for the PIPE device.
void* parsed_options(const std::vector<std::string>& options) {
  void* list = svc::xtrakcp(nullptr);
  EXPECT_NE(list, nullptr);
  EXPECT_EQ(svc::xttpshi(list), 0);
  for (const std::string& option : options) {
    EXPECT_EQ(svc::xttpsh(list, option.data(), static_cast<int32_t>(option.size())), 0);
  }
  EXPECT_EQ(svc::xttknx(list, 2, 0, 2), 0);
  char name[8];
  std::memset(name, ' ', 8);
  void* parsed = nullptr;
  EXPECT_EQ(svc::yxrpars(name, nullptr, kPipe, 4, list, &parsed), 0);
  EXPECT_EQ(svc::xtrakdp(list), 0);
  return parsed;
}

// Runs `command` as a PIPE reference, writes the records and closes; the close's status.
Status run_pipe(const std::string& command, const std::vector<std::string>& records, bool trap_rc,
                Status* first_write_failure = nullptr) {
  char name[8];
  std::memset(name, ' ', 8);
  void* options = trap_rc ? parsed_options({"TRAPRC"}) : nullptr;
  EXPECT_EQ(svc::yxrasgn(name, nullptr, kPipe, command.data(), static_cast<int32_t>(command.size()),
                         options),
            0);
  OpenBlock block{};
  block.open_flags = 0x1012;
  block.record_format = 1;
  HostFile* file = nullptr;
  EXPECT_EQ(svc::yxropen(&file, name, nullptr, &block), 0);
  if (file == nullptr) return -1;
  for (const std::string& record : records) {
    Status status = file->write(file, record.data(), static_cast<int32_t>(record.size()));
    if (status != 0 && first_write_failure != nullptr && *first_write_failure == 0) {
      *first_write_failure = status;
    }
  }
  Status closed = svc::yxclose(file);
  EXPECT_EQ(svc::yxrdasg(name, nullptr), 0);
  return closed;
}

bool no_child_left() {
  int status = 0;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// The processes of a process group that still run (a zombie has ended; whoever adopted it may
// not reap it at once).
std::vector<pid_t> running_in_group(pid_t group) {
  std::vector<pid_t> running;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return running;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat_file, line);
    size_t after_name = line.rfind(')');
    if (after_name == std::string::npos) continue;
    char state = 0;
    int parent = 0, process_group = 0;
    if (std::sscanf(line.c_str() + after_name + 1, " %c %d %d", &state, &parent,
                    &process_group) == 3 &&
        process_group == group && state != 'Z' && state != 'X') {
      running.push_back(pid);
    }
  }
  closedir(proc);
  return running;
}

void pause_ms(long ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

std::vector<std::string> logged(const Host& host, int32_t number) {
  std::vector<std::string> texts;
  for (const LogEntry& entry : host.log()) {
    if (entry.group == 1 && entry.number == number) texts.push_back(entry.text);
  }
  return texts;
}

TEST(PipeDevice, RecordsReachStandardInputWithLineFeeds) {
  TempDir dir;
  Host host;
  const int descriptors = qor::test::open_descriptors();
  const std::string out = dir.path() + "/got";
  // The command line is the shell's to read: quoting, redirection and variables work.
  EXPECT_EQ(run_pipe("cat > '" + out + "'", {"one", "", "it's $HOME `x`", "last"}, true), 0);
  EXPECT_EQ(qor::test::read_file(out), "one\n\nit's $HOME `x`\nlast\n");
  // Many records: more than the pipe and the write buffer hold at once.
  std::vector<std::string> many(20000, std::string(99, 'r'));
  EXPECT_EQ(run_pipe("wc -c > '" + out + "'", many, true), 0);
  EXPECT_EQ(std::stol(qor::test::read_file(out)), 20000L * 100);
  EXPECT_TRUE(no_child_left());
  EXPECT_EQ(qor::test::open_descriptors(), descriptors);
  EXPECT_EQ(live_device_references(host), 0);
  EXPECT_EQ(live_token_lists(host), 0);
}

TEST(PipeDevice, TrapRcMakesANonZeroExitAFailingClose) {
  Host host;
  struct Case {
    const char* command;
    bool trap_rc;
    bool fails;
  } cases[] = {
      {"cat > /dev/null; exit 3", true, true}, {"cat > /dev/null; exit 3", false, false},
      {"cat > /dev/null", true, false},        {"kill -TERM $$", true, true},
      {"no-such-command-qor", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    host.clear_log();
    Status status = run_pipe(c.command, {"a", "b"}, c.trap_rc);
    if (c.fails) {
      EXPECT_LT(status, 0);
    } else {
      EXPECT_EQ(status, 0);
    }
  }
  EXPECT_EQ(logged(host, 135),
            std::vector<std::string>{"The PIPE command ended with exit status 127."});
  EXPECT_TRUE(no_child_left());
}

// How the last command ended is kept for its host, so a program can tell a mailer's "try again
// later" (75) from its other failures; another host sees nothing of it.
TEST(PipeDevice, TheLastCommandsEndIsKeptForItsHost) {
  Host host;
  EXPECT_FALSE(last_pipe_command_end(host).has_value());
  for (int exit_status : {75, 0, 3}) {
    SCOPED_TRACE(exit_status);
    run_pipe("cat > /dev/null; exit " + std::to_string(exit_status), {"a"}, true);
    std::optional<int> end = last_pipe_command_end(host);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(WIFEXITED(*end));
    EXPECT_EQ(WEXITSTATUS(*end), exit_status);
  }
  forget_pipe_command_end(host);
  EXPECT_FALSE(last_pipe_command_end(host).has_value());
  run_pipe("cat > /dev/null; exit 75", {"a"}, true);
  {
    Host other;
    EXPECT_FALSE(last_pipe_command_end(other).has_value());
  }
  EXPECT_TRUE(no_child_left());
}

TEST(PipeDevice, StandardErrorReachesTheLog) {
  Host host;
  EXPECT_EQ(run_pipe("echo first >&2; cat >/dev/null; echo second >&2", {"x"}, true), 0);
  EXPECT_EQ(logged(host, 133),
            (std::vector<std::string>{"PIPE command: first", "PIPE command: second"}));
  // Much error output while much input is written: neither side blocks the other.
  host.clear_log();
  std::vector<std::string> many(5000, std::string(199, 'i'));
  EXPECT_EQ(run_pipe("head -c 3000000 /dev/zero | tr '\\0' e >&2; cat > /dev/null", many, true), 0);
  ASSERT_EQ(logged(host, 134).size(), 1u);
  EXPECT_EQ(logged(host, 134)[0], "The PIPE command wrote " + std::to_string(3000000 - 65536) +
                                      " more bytes of error output, not shown.");
  EXPECT_TRUE(no_child_left());
}

TEST(PipeDevice, ACommandThatStopsReadingGivesAFailureNotACrash) {
  Host host;
  const int descriptors = qor::test::open_descriptors();
  Status write_failure = 0;
  std::vector<std::string> many(20000, std::string(99, 'w'));
  // Without TRAPRC too: input that was not delivered is a failure.
  Status closed = run_pipe("exit 0", many, false, &write_failure);
  EXPECT_LT(write_failure, 0);
  EXPECT_LT(closed, 0);
  EXPECT_TRUE(no_child_left());
  EXPECT_EQ(qor::test::open_descriptors(), descriptors);
}

TEST(PipeDevice, ACommandThatOutlastsTheCloseIsEnded) {
  Host host;
  set_pipe_close_timeout(host, 200);
  EXPECT_LT(run_pipe("exec sleep 30", {}, true), 0);
  EXPECT_EQ(logged(host, 135), std::vector<std::string>{"The PIPE command ended with signal 9."});
  EXPECT_TRUE(no_child_left());
}

// A mailer that outlasts the time-out may have started a sendmail of its own, or left work in
// the background: all of it ends with the command, before the close reports the failure. One
// that takes none of its input is ended after the time-out too, while the host still writes.
TEST(PipeDevice, TheTimeOutEndsEveryProcessTheCommandStarted) {
  TempDir dir;
  struct Case {
    const char* what;
    const char* command;      // $G: where the shell writes its process group; $L: the late file
    const char* timeout_option;  // MAILERTIMEOUT, or none for the host's setting
    size_t records;              // more than a pipe holds: the command must read them
  } cases[] = {
      {"a grandchild that would deliver later", "(sleep 1; echo late > $L) & sleep 30", nullptr, 1},
      {"the shell waits for its children", "(sleep 1; echo late > $L) & sleep 30 & wait", "0.2", 1},
      {"a grandchild that holds standard error",
       "sleep 30 >&2 & (sleep 1; echo late > $L) & wait", "0.2", 1},
      {"a command that takes none of its input", "(sleep 1; echo late > $L) & sleep 30", "0.2",
       20000},
  };
  std::vector<std::string> late_files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string group_file = dir.path() + "/group" + std::to_string(late_files.size());
    late_files.push_back(dir.path() + "/late" + std::to_string(late_files.size()));
    Host host;
    set_pipe_close_timeout(host, c.timeout_option != nullptr ? 60000 : 200);
    if (c.timeout_option != nullptr) host.set_option("MAILERTIMEOUT", c.timeout_option);
    const std::string command = "G='" + group_file + "' L='" + late_files.back() +
                                "'; echo $$ > $G; " + c.command;
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    Status write_failure = 0;
    EXPECT_LT(run_pipe(command, std::vector<std::string>(c.records, std::string(99, 'x')), true,
                       &write_failure),
              0);
    EXPECT_EQ(write_failure < 0, c.records > 1);
    clock_gettime(CLOCK_MONOTONIC, &end);
    EXPECT_LT(end.tv_sec - start.tv_sec, 5);  // the time-out, not the sleeps, ended it
    const pid_t group = static_cast<pid_t>(std::stol(qor::test::read_file(group_file)));
    EXPECT_EQ(running_in_group(group), std::vector<pid_t>{});
    EXPECT_TRUE(no_child_left());
  }
  pause_ms(1300);
  for (const std::string& late : late_files) {
    EXPECT_FALSE(std::ifstream(late).good()) << "a process of the command delivered late";
  }
}

// The command's completion descriptor carries "complete" after a close that delivered every
// byte; after a cut input it only ends.
TEST(PipeDevice, TheCompletionMarkFollowsOnlyACleanClose) {
  TempDir dir;
  Host host;
  const int descriptors = qor::test::open_descriptors();
  const std::string mark = dir.path() + "/mark";
  const std::string read_mark = "cat <&$QORMAIL_COMPLETION_FD > '" + mark + "'";
  const std::vector<std::string> many(20000, std::string(99, 'm'));
  ::setenv("QORMAIL_COMPLETION_FD", "0", 1);  // the host's own value is not passed on
  struct Case {
    const char* what;
    std::string command;
    std::vector<std::string> records;
    bool complete;
  } cases[] = {
      {"every record read", "cat > /dev/null; " + read_mark, many, true},
      {"no record", read_mark, {}, true},
      {"the command stops reading", "head -c 10 > /dev/null; exec 0<&-; " + read_mark, many, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(mark.c_str());
    Status closed = run_pipe(c.command, c.records, false);
    EXPECT_EQ(closed == 0, c.complete);
    EXPECT_EQ(qor::test::read_file(mark), c.complete ? "complete\n" : "");
  }
  ::unsetenv("QORMAIL_COMPLETION_FD");
  EXPECT_TRUE(no_child_left());
  EXPECT_EQ(qor::test::open_descriptors(), descriptors);
}

TEST(PipeDevice, TheHostEndsWhatIsLeftOpen) {
  TempDir dir;
  const int descriptors = qor::test::open_descriptors();
  const std::string out = dir.path() + "/got";
  {
    Host host;
    char name[8];
    std::memset(name, ' ', 8);
    const std::string command = "cat > '" + out + "'";
    ASSERT_EQ(svc::yxrasgn(name, nullptr, kPipe, command.data(),
                           static_cast<int32_t>(command.size()), nullptr),
              0);
    HostFile* file = nullptr;
    OpenBlock block{};
    ASSERT_EQ(svc::yxropen(&file, name, nullptr, &block), 0);
    EXPECT_EQ(file->write(file, "kept", 4), 0);
    EXPECT_EQ(open_device_files(host), 1);
  }
  EXPECT_EQ(qor::test::read_file(out), "kept\n");
  EXPECT_TRUE(no_child_left());
  EXPECT_EQ(qor::test::open_descriptors(), descriptors);
}

TEST(TokenLists, LifecycleAndOptionsOfTheDevices) {
  Host host;
  void* list = svc::xtrakcp(nullptr);
  EXPECT_EQ(svc::xttpsh(list, "TRAPRC", 6), HOST_RC_FAILED);  // not started
  EXPECT_EQ(svc::xttpshi(list), 0);
  EXPECT_EQ(svc::xttpsh(list, "traprc", 6), 0);
  char name[8];
  std::memset(name, ' ', 8);
  void* parsed = nullptr;
  EXPECT_EQ(svc::yxrpars(name, nullptr, kPipe, 4, list, &parsed), HOST_RC_FAILED);  // unfinished
  EXPECT_EQ(svc::xttknx(list, 2, 0, 2), 0);
  EXPECT_EQ(svc::xttpsh(list, "X", 1), HOST_RC_FAILED);  // finished
  EXPECT_EQ(svc::yxrpars(name, nullptr, kPipe, 4, list, &parsed), 0);
  EXPECT_NE(parsed, nullptr);
  void* for_files = nullptr;
  EXPECT_EQ(svc::yxrpars(name, nullptr, "        ", 4, list, &for_files), HOST_RC_UNKNOWN);
  EXPECT_EQ(for_files, nullptr);
  EXPECT_EQ(svc::xtrakdp(list), 0);
  EXPECT_EQ(svc::xtrakdp(list), HOST_RC_FAILED);
  EXPECT_EQ(svc::xttpshi(list), HOST_RC_FAILED);
  // A value that is not a parsed option list is refused by the assignment.
  int not_options = 0;
  EXPECT_EQ(svc::yxrasgn(name, nullptr, kPipe, "true", 4, &not_options), HOST_RC_FAILED);
  void* bogus = svc::xtrakcp(nullptr);
  EXPECT_EQ(svc::xttpshi(bogus), 0);
  EXPECT_EQ(svc::xttpsh(bogus, "BOGUS", 5), 0);
  EXPECT_EQ(svc::xttknx(bogus, 2, 0, 2), 0);
  void* none = nullptr;
  EXPECT_EQ(svc::yxrpars(name, nullptr, kPipe, 4, bogus, &none), HOST_RC_UNKNOWN);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(svc::xtrakdp(bogus), 0);
  EXPECT_EQ(live_token_lists(host), 0);
}

}  // namespace
