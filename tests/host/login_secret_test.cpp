// The host's sources of a login's secret behind hx_login_secret: the command of EMAILPWCOMMAND
// (split into words without a shell, its first line the secret, every failure a clear refusal,
// a command that hangs killed at the time-out) and the netrc file (entries, default, macros,
// quoted words, and the refusal of a file others may read). A refusal never carries the secret,
// and no process or descriptor is left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "device_support.h"
#include "login_secret.h"
#include "qor/host.h"
#include "services.h"

namespace {

using namespace qor;
using namespace qor::kit;
using qor::test::TempDir;

// HOME points at a folder of the test's own for as long as it lives.
class FakeHome {
 public:
  FakeHome() {
    const char* home = std::getenv("HOME");
    // Copied into a string of our own because setenv may replace the storage getenv pointed to.
    // When HOME was not set, saved_ stays empty, which tells the destructor to unset the variable
    // instead of leaving an empty one.
    if (home != nullptr) saved_ = home;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  // HOME is put back in the destructor's body, before the members go, so it no longer names dir_
  // when that directory is removed.
  ~FakeHome() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  // The mode is set with chmod after writing because the umask filters the mode of a newly created
  // file, while chmod applies the bits as given. Without a call to this method the home has no
  // .netrc at all.
  void netrc(const std::string& content, mode_t mode) {
    std::string path = dir_.file(".netrc", content);
    ::chmod(path.c_str(), mode);
  }

 private:
  TempDir dir_;
  std::optional<std::string> saved_;
};

// A status of 0 with an empty secret means that no source had one for this login; a refusal has a
// non-zero status, an empty secret and its text in insert.
struct Answer {
  Status status;
  std::string secret;
  std::string insert;
};

Answer ask(Host& host, const std::string& machine, const std::string& login) {
  // Cleared first so that inserts()[0] below can only come from this call; the tests ask the same
  // host several times.
  host.set_inserts({});
  char secret[LOGIN_SECRET_MAX] = {};
  // Goes in as the room in the buffer and comes back as the length of the secret, which is then
  // copied by that length.
  int32_t length = sizeof secret;
  Answer answer;
  answer.status = svc::hx_login_secret(machine.data(), static_cast<int32_t>(machine.size()),
                                       login.data(), static_cast<int32_t>(login.size()), secret,
                                       &length);
  if (answer.status == 0) answer.secret.assign(secret, static_cast<size_t>(length));
  if (!host.inserts().empty()) answer.insert = host.inserts()[0];
  return answer;
}

// With WNOHANG, waitpid gives 0 for a child still running and a pid for one that ended unreaped.
// Only ECHILD means there is neither, so both a survivor and a zombie fail the check.
bool no_child_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(LoginSecretCommand, TheFirstLineOfTheCommandIsTheSecret) {
  struct Case {
    const char* command;
    const char* secret;  // null: refused
    const char* reason;  // part of the refusal
  };
  // The doubled backslashes leave escapes for the command itself to read. In the `$0-$1` row the
  // splitter yields the words `sh`, `-c`, `echo "$0-$1"`, `x 1` and `y 2`; sh takes the last two
  // as $0 and $1 and prints `x 1-y 2`. An empty first line is refused even when a later line has
  // text, and 9000 letters without a line end are refused, not cut short.
  const Case cases[] = {
      {"printf 'pw-from-command\\nsecond line\\n'", "pw-from-command", nullptr},
      {"printf \"a b\\r\\n\"", "a b", nullptr},  // CR LF line end
      {"printf last-line-without-end", "last-line-without-end", nullptr},
      {"sh -c 'echo \"$0-$1\"' x\\ 1 \"y 2\"", "x 1-y 2", nullptr},  // words as a shell splits
      {"echo $HOME `id`", "$HOME `id`", nullptr},                    // and nothing more
      {"sh -c 'echo first; head -c 300000 /dev/zero'", "first", nullptr},  // the rest is read
      {"false", nullptr, "failed (exit status 1)"},
      {"true", nullptr, "printed no secret"},
      {"sh -c 'echo; echo later'", nullptr, "printed no secret"},
      {"sh -c 'kill -9 $$'", nullptr, "signal 9"},
      {"/nonexistent/password-tool", nullptr, "cannot run /nonexistent/password-tool"},
      {"echo 'unclosed", nullptr, "unclosed quote"},
      {"   ", nullptr, "empty"},
      {"sh -c 'head -c 9000 /dev/zero | tr \"\\0\" a'", nullptr, "longer than"},
  };
  Host host;
  // Counted after the host is made, so whatever it holds open is in the baseline; each case must
  // return to this number.
  const int descriptors = qor::test::open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    host.set_option("EMAILPWCOMMAND", c.command);
    Answer answer = ask(host, "mail.test", "user");
    if (c.secret != nullptr) {
      EXPECT_EQ(answer.status, 0) << answer.insert;
      EXPECT_EQ(answer.secret, c.secret);
    } else {
      EXPECT_EQ(answer.status, RC_AUTHFAIL);
      EXPECT_NE(answer.insert.find("EMAILPWCOMMAND"), std::string::npos) << answer.insert;
      EXPECT_NE(answer.insert.find(c.reason), std::string::npos) << answer.insert;
    }
    EXPECT_TRUE(no_child_left());
    EXPECT_EQ(qor::test::open_descriptors(), descriptors);
  }
}

TEST(LoginSecretCommand, ACommandThatDoesNotFinishIsKilledAtTheAuthTimeOut) {
  Host host;
  host.set_option("EMAILAUTHTIMEOUT", "0.3");
  // The second command prints a whole line before it hangs: a secret already read does not count
  // until the command ends. Its `exec` turns the shell into the sleep, so one process is left to
  // kill.
  for (const char* command : {"sleep 5", "sh -c 'echo pw; exec sleep 5'"}) {
    SCOPED_TRACE(command);
    host.set_option("EMAILPWCOMMAND", command);
    auto start = std::chrono::steady_clock::now();
    Answer answer = ask(host, "mail.test", "user");
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(answer.status, RC_AUTHFAIL);
    EXPECT_NE(answer.insert.find("did not finish within 0.3 s"), std::string::npos)
        << answer.insert;
    // The search is case-sensitive, so the capital PW in an option name would not match; only the
    // printed `pw` would.
    EXPECT_EQ(answer.insert.find("pw"), std::string::npos) << answer.insert;
    // The lower bound leaves 50 ms of slack under the 0.3 s limit; the upper one is far below the
    // 5 s sleep, so waiting for the command to end would fail.
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 2000);
    EXPECT_TRUE(no_child_left());
  }
}

TEST(LoginSecretCommand, AProcessTheCommandLeftBehindIsNotWaitedFor) {
  // The command ends at once, but what it started (an agent) keeps its output open for 3 s.
  Host host;
  host.set_option("EMAILAUTHTIMEOUT", "5");
  host.set_option("EMAILPWCOMMAND", "sh -c 'echo pw-with-agent; sleep 3 &'");
  auto start = std::chrono::steady_clock::now();
  Answer answer = ask(host, "mail.test", "user");
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(answer.status, 0) << answer.insert;
  EXPECT_EQ(answer.secret, "pw-with-agent");
  // The background sleep inherits the output, so reading to end of file would take 3 s. The limit
  // of 1.5 s rules that out, and also the 5 s time-out.
  EXPECT_LT(took, 1500);
  // The sleep may still be running here, but it was the shell's child, not ours, so waitpid does
  // not see it.
  EXPECT_TRUE(no_child_left());
}

TEST(LoginSecretNetrc, TheEntryOfTheMachineAndLoginGivesThePassword) {
  struct Case {
    const char* content;
    const char* machine;
    const char* login;
    const char* secret;  // "" when the file has none for this login
  };
  // Machine names match in any case, and an entry without a login serves any login. An exact
  // machine entry wins even after a `default` that also matches. A macro's text runs to the blank
  // line, so the entry inside it is skipped. An entry without a password counts as none.
  const Case cases[] = {
      {"machine mail.test login user password pw1\n", "mail.test", "user", "pw1"},
      {"machine mail.test login user password pw1\n", "MAIL.Test", "user", "pw1"},
      {"machine mail.test login user password pw1\n", "mail.test", "other", ""},
      {"machine mail.test login user password pw1\n", "other.test", "user", ""},
      {"machine mail.test\n  login other password x\nmachine mail.test login user password pw2",
       "mail.test", "user", "pw2"},
      {"machine mail.test password any-login\n", "mail.test", "someone", "any-login"},
      {"default login user password fallback\nmachine mail.test login user password exact\n",
       "mail.test", "user", "exact"},
      {"machine other.test login user password x\ndefault login user password fallback\n",
       "mail.test", "user", "fallback"},
      {"macdef init\nmachine mail.test login user password inside-macro\n\n"
       "machine mail.test login user password after-macro\n",
       "mail.test", "user", "after-macro"},
      {"machine mail.test login user account acct password \"with blank \\\"q\\\"\"\n",
       "mail.test", "user", "with blank \"q\""},
      {"machine mail.test login user\n", "mail.test", "user", ""},
      {"", "mail.test", "user", ""},
  };
  Host host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    FakeHome home;
    home.netrc(c.content, 0600);
    Answer answer = ask(host, c.machine, c.login);
    EXPECT_EQ(answer.status, 0) << answer.insert;
    EXPECT_EQ(answer.secret, c.secret);
  }
  // A missing file gives the same answer as a file without a matching entry: status 0 and no
  // secret.
  FakeHome without_file;
  Answer answer = ask(host, "mail.test", "user");
  EXPECT_EQ(answer.status, 0);
  EXPECT_EQ(answer.secret, "");
}

TEST(LoginSecretNetrc, AFileOthersMayReadIsRefusedWhenItHoldsTheEntry) {
  Host host;
  // 0640 and 0604 let the group or others read; 0622 gives them only write access and is refused
  // too. The trace shows the modes in decimal: 416, 388 and 402.
  for (mode_t mode : {0640, 0604, 0622}) {
    SCOPED_TRACE(mode);
    FakeHome home;
    home.netrc("machine mail.test login user password open-secret\n", mode);
    Answer answer = ask(host, "mail.test", "user");
    EXPECT_EQ(answer.status, RC_AUTHFAIL);
    EXPECT_NE(answer.insert.find(".netrc is not used"), std::string::npos) << answer.insert;
    EXPECT_NE(answer.insert.find("chmod 600"), std::string::npos) << answer.insert;
    EXPECT_EQ(answer.insert.find("open-secret"), std::string::npos) << answer.insert;
    // An entry for another machine is no use, and no reason to fail.
    EXPECT_EQ(ask(host, "other.test", "user").status, 0);
  }
}

TEST(LoginSecretNetrc, TheCommandIsTheOneSourceWhenItIsSet) {
  Host host;
  FakeHome home;
  home.netrc("machine mail.test login user password from-netrc\n", 0600);
  // The netrc file holds a matching entry, yet the failing command is a refusal: there is no
  // falling back to the file while the option is set.
  host.set_option("EMAILPWCOMMAND", "false");
  EXPECT_EQ(ask(host, "mail.test", "user").status, RC_AUTHFAIL);
  host.set_option("EMAILPWCOMMAND", "echo from-command");
  EXPECT_EQ(ask(host, "mail.test", "user").secret, "from-command");
  // Clearing the option brings the file back into use, which shows that the entry was good all
  // along and the option alone kept it out.
  host.clear_option("EMAILPWCOMMAND");
  EXPECT_EQ(ask(host, "mail.test", "user").secret, "from-netrc");
}

}  // namespace
