// Allocation-failure sweep over whole scenarios of a program using an EMAIL reference: each
// scenario is run once to count the allocations it makes, then once more for every allocation
// index with that one allocation failing. Every run must end with a status the step may give,
// never a crash; a run that reports success must have delivered exactly what the clean run
// delivered; and once the reference is closed and deassigned every memory handle holds what it
// held before, with nothing released twice or through the wrong handle.
//
// The scenarios go through the host kit's reference API with the module linked in, on both
// transports: the mailer road through the PIPE device into a small recording script, and the
// SMTP road against the scripted loopback server.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/status.h"
#include "qor/clock.h"
#include "qor/reference_api.h"
#include "scripted_smtp_server.h"
#include "test_host.h"

namespace {

using qor::Status;
using qor::kit::EmailReference;
using qor::kit::Outcome;

// A scratch folder with the attachment files and the recording mailer; removed at the end.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/qor-sweep-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) dir_ = pattern;
    write(text_file(), "First line of the notes.\nSecond line, a little longer than the first.\n");
    std::string binary;
    for (int i = 0; i < 1500; ++i) binary.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    write(binary_file(), binary);
    // The mailer records its words, one per line with its length, then the body it read.
    write(mailer(),
          "#!/bin/sh\n"
          "out=" + delivered_path() + "\n"
          "{ for w in \"$@\"; do printf '%d:%s\\n' \"${#w}\" \"$w\"; done; echo ---; cat; } "
          "> \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n");
    ::chmod(mailer().c_str(), 0755);
  }
  ~Scratch() {
    for (const std::string& f : {text_file(), binary_file(), mailer(), delivered_path()}) {
      std::remove(f.c_str());
    }
    std::remove((delivered_path() + ".tmp").c_str());
    ::rmdir(dir_.c_str());
  }
  bool ok() const { return !dir_.empty(); }
  std::string text_file() const { return dir_ + "/notes.txt"; }
  std::string binary_file() const { return dir_ + "/table.bin"; }
  std::string mailer() const { return dir_ + "/mailer.sh"; }
  std::string delivered_path() const { return dir_ + "/delivered"; }

  // What the mailer recorded since the last call, empty when it did not run to its end.
  std::string take_delivered() const {
    std::ifstream in(delivered_path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(delivered_path().c_str());
    return text.str();
  }

 private:
  static void write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  std::string dir_;
};

enum class Road { none, mailer, smtp };
enum class Op { assign, open, write, close };

struct Step {
  Op op;
  std::string text;     // options, or the record
  std::string physical; // assign only
};

struct Scenario {
  const char* name;
  Road road;
  std::vector<Step> steps;
  // Statuses other than RC_NOMEM that the transport may give when one of its allocations fails.
  std::set<Status> also_allowed;
  // Host options of the scenario, and a server of its own (the suite's when null).
  std::vector<std::pair<std::string, std::string>> host_options = {};
  qor::test::ScriptedSmtpServer* server = nullptr;
};

// What one run of a scenario ended with.
struct RunResult {
  uint64_t allocations = 0;  // allocations the run made
  bool fault_hit = false;    // the failing allocation was reached
  int failed_step = -1;      // the first step with a failure status, -1 none
  Status status = 0;         // its status
  std::string delivered;     // what reached the mailer or the server
  int64_t heap = 0, pool = 0, task_pool = 0, misreleases = 0;  // after close and deassign
  std::string describe;
};

class Sweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new Scratch();
    server_ = new qor::test::ScriptedSmtpServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete scratch_;
  }

  // Runs the scenario on a fresh host, failing allocation `fail_at` (counted from the first
  // allocation after the host is ready; 0 fails none).
  RunResult run(const Scenario& scenario, uint64_t fail_at) {
    RunResult result;
    qor::kit::HostConfig config;
    config.reply_timeout_ms = 3000;
    qor::test::ModuleHost module(config);
    qor::kit::Host& host = module.host();
    qor::kit::set_fixed_user(host, "jdoe");
    qor::kit::FixedClock clock;
    clock.year = 2012;
    clock.month = 5;
    clock.day = 9;
    clock.hour = 8;
    qor::kit::set_fixed_clock(host, clock);
    host.set_option("EMAILSYS", scratch_->mailer());
    host.set_option("EMAILHOST", "127.0.0.1");
    qor::test::ScriptedSmtpServer* peer = scenario.server != nullptr ? scenario.server : server_;
    host.set_option("EMAILPORT", std::to_string(peer->port()));
    for (const auto& [name, value] : scenario.host_options) host.set_option(name, value);
    const int64_t heap = host.heap().live_blocks, pool = host.pool().live_blocks,
                  task_pool = host.task_pool().live_blocks;
    const uint64_t start = host.clock().allocations;
    const size_t received_before = peer->received().size();
    const int connections_before = peer->connections();
    scratch_->take_delivered();
    if (fail_at != 0) host.clock().fail_at = start + fail_at;
    {
      EmailReference mail(host, "SWEEP");
      for (size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& step = scenario.steps[i];
        Outcome outcome;
        switch (step.op) {
          case Op::assign: outcome = mail.assign(step.physical, step.text); break;
          case Op::open: outcome = mail.open(step.text); break;
          case Op::write: outcome = mail.write(step.text); break;
          case Op::close: outcome = mail.close(); break;
        }
        if (outcome.failed()) {
          result.failed_step = static_cast<int>(i);
          result.status = outcome.status;
          result.describe = outcome.describe();
          break;
        }
      }
      // After a failure the reference goes out of scope: an open file is aborted (nothing
      // more is sent) and closed, and the assignment is given back.
      if (result.failed_step < 0 && mail.assigned()) {
        Outcome deassigned = mail.deassign();
        if (deassigned.failed()) {
          result.failed_step = static_cast<int>(scenario.steps.size());
          result.status = deassigned.status;
          result.describe = deassigned.describe();
        }
      }
    }
    result.allocations = host.clock().allocations - start;
    result.fault_hit = fail_at != 0 && host.clock().allocations >= start + fail_at;
    host.clock().fail_at = 0;
    if (scenario.road == Road::smtp) {
      if (peer->connections() > connections_before) peer->wait_until_done(3000);
      result.delivered = peer->received().substr(received_before);
    } else {
      result.delivered = scratch_->take_delivered();
    }
    result.heap = host.heap().live_blocks - heap;
    result.pool = host.pool().live_blocks - pool;
    result.task_pool = host.task_pool().live_blocks - task_pool;
    result.misreleases = host.misreleases();
    return result;
  }

  // RC_NOMEM anywhere; RC_SYNTAX where an option value could not be stored (the option parser's
  // status for that); and what the scenario adds for its transport.
  static bool allowed(const Scenario& scenario, const RunResult& r) {
    if (r.status == qor::RC_NOMEM || scenario.also_allowed.count(r.status) != 0) return true;
    if (r.failed_step >= static_cast<int>(scenario.steps.size())) return false;
    Op op = scenario.steps[static_cast<size_t>(r.failed_step)].op;
    return r.status == qor::RC_SYNTAX && (op == Op::assign || op == Op::open);
  }

  // The clean run, then a run failing each allocation of it in turn.
  void sweep(const Scenario& scenario) {
    ASSERT_TRUE(scratch_->ok());
    auto started = std::chrono::steady_clock::now();
    RunResult clean = run(scenario, 0);
    ASSERT_EQ(clean.failed_step, -1) << scenario.name << ": " << clean.describe;
    ASSERT_GT(clean.allocations, 0u);
    EXPECT_EQ(clean.heap + clean.pool + clean.task_pool, 0);
    if (scenario.road != Road::none) {
      ASSERT_FALSE(clean.delivered.empty()) << scenario.name;
    }
    std::map<std::string, int> outcomes;
    for (uint64_t k = 1; k <= clean.allocations; ++k) {
      SCOPED_TRACE(std::string(scenario.name) + ", allocation " + std::to_string(k) + " of " +
                   std::to_string(clean.allocations));
      RunResult r = run(scenario, k);
      EXPECT_TRUE(r.fault_hit);
      EXPECT_EQ(r.heap, 0) << "heap blocks left";
      EXPECT_EQ(r.pool, 0) << "pool blocks left";
      EXPECT_EQ(r.task_pool, 0) << "task-pool blocks left";
      EXPECT_EQ(r.misreleases, 0);
      if (r.failed_step >= 0) {
        EXPECT_TRUE(allowed(scenario, r)) << "step " << r.failed_step << ": " << r.describe;
        ++outcomes[qor::kit::Host::status_name(r.status)];
      } else {
        // Reported as delivered: it must be the whole message, exactly.
        EXPECT_EQ(r.delivered, clean.delivered) << "delivered differs from the clean run";
        ++outcomes["delivered"];
      }
      if (r.failed_step >= 0 && scenario.road == Road::smtp && !r.delivered.empty()) {
        // A failed delivery may have started a dialogue, but no message may have been ended.
        EXPECT_EQ(r.delivered.find("\r\n.\r\n"), std::string::npos)
            << "a message was completed although the delivery failed";
      }
      if (r.failed_step >= 0 && scenario.road == Road::mailer) {
        EXPECT_TRUE(r.delivered.empty() || r.delivered == clean.delivered)
            << "the mailer got a message that differs from the clean run";
      }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string summary;
    for (const auto& [name, count] : outcomes) summary += " " + name + "=" + std::to_string(count);
    std::printf("[ sweep    ] %-28s %4llu allocations, %.2f s:%s\n", scenario.name,
                static_cast<unsigned long long>(clean.allocations), seconds, summary.c_str());
  }

  static Scratch* scratch_;
  static qor::test::ScriptedSmtpServer* server_;
};

Scratch* Sweep::scratch_ = nullptr;
qor::test::ScriptedSmtpServer* Sweep::server_ = nullptr;

Step assign(std::string physical, std::string options) {
  return {Op::assign, std::move(options), std::move(physical)};
}
Step open(std::string options = {}) { return {Op::open, std::move(options), {}}; }
Step write(std::string record) { return {Op::write, std::move(record), {}}; }
Step close() { return {Op::close, {}, {}}; }

TEST_F(Sweep, AssignOpenLinesAndClose) {
  sweep({"assign, open, lines, close",
         Road::none,
         {assign("last@resort.example",
                 "TO=('Ann <ann@a.example>' bob@b.example) CC=cc@c.example SUBJECT='Weekly "
                 "figures' FROM='Carl <carl@c.example>' REPLYTO=(r1@r.example r2@r.example) "
                 "SENDER=s@s.example TYPE=text/plain LRECL=200 RECFM=V ENCODING=latin1 "
                 "FLAGS=L ATTACH=('" +
                     scratch_->text_file() + "' NAME='figures.txt')"),
          open("CC=open@o.example SUBJECT='From the open' ENCODING=utf-8"),
          write("Dear team,"), write(""), write(std::string(700, 'x')), write("Regards"),
          write("!EM_ABORT!"), close()},
         {}});
}

TEST_F(Sweep, EveryDirective) {
  sweep({"each directive",
         Road::mailer,
         {assign("a@a.example", "SUBJECT=first"), open(),
          write("!EM_TO!(to1@t.example 'Two <to2@t.example>')"), write("!EM_CC!cc@c.example"),
          write("!EM_FROM!from@f.example"), write("!EM_REPLYTO!reply@r.example"),
          write("!EM_SENDER!sender@s.example"), write("!EM_SUBJECT!Changed subject"),
          write("!EM_CT!text/plain"), write("!EM_CONTENTTYPE!text/plain"),
          write("!EM_TYPE!text/plain"),
          write("!EM_ATTACH!('" + scratch_->text_file() + "' '" + scratch_->binary_file() + "')"),
          write("first message"), write("!EM_SEND!"), write("!EM_NEWMSG!"),
          write("!EM_TO!other@t.example"), write("second message"), write("!EM_ABORT!"), close()},
         {}});
}

TEST_F(Sweep, MailerRoadSend) {
  sweep({"mailer road send",
         Road::mailer,
         {assign("", "TO=('Ann <ann@a.example>' bob@b.example) CC=(c1@c.example c2@c.example) "
                     "SUBJECT='Caf\xC3\xA9 menu' TYPE=text/plain ATTACH='" +
                         scratch_->text_file() + "'"),
          open(), write("Line one"), write(""), write("Line with 'quotes' and $HOME"),
          write(std::string(300, 'y')), close()},
         {qor::RC_MAILER}});
}

TEST_F(Sweep, SmtpDeliveryWithHeaders) {
  sweep({"SMTP delivery with headers",
         Road::smtp,
         {assign("", "EMAILSYS=SMTP TO=('Ann <ann@a.example>' bob@b.example) CC=cc@c.example "
                     "FROM='Carl <carl@c.example>' REPLYTO=r@r.example SENDER=s@s.example "
                     "SUBJECT='Caf\xC3\xA9 au lait for everyone on the third floor this "
                     "morning at nine'"),
          open(), write("Hello,"), write("."), write(".leading dot"), write(""),
          write(std::string(1200, 'z')), write("Na\xC3\xAFve r\xC3\xA9sum\xC3\xA9"), close()},
         {qor::RC_SMTPFAIL}});
}

TEST_F(Sweep, SmtpMultipartWithTextAndBinaryAttachments) {
  sweep({"SMTP multipart, two files",
         Road::smtp,
         {assign("", "EMAILSYS=SMTP TO=ann@a.example SUBJECT='Files' ATTACH=('" +
                         scratch_->text_file() + "' '" + scratch_->binary_file() +
                         "' CT='application/octet-stream' NAME='table')"),
          open(), write("Two files attached."), write("!EM_CC!cc@c.example"), close()},
         {qor::RC_SMTPFAIL}});
}

TEST_F(Sweep, SmtpLoginPipelinedWithExtensions) {
  qor::test::ScriptedSmtpServer peer;
  peer.reply(qor::test::SmtpStage::helo,
             "250-x\r\n250-AUTH PLAIN LOGIN\r\n250-PIPELINING\r\n250-SIZE 1000000\r\n"
             "250-8BITMIME\r\n250 SMTPUTF8\r\n");
  peer.replies(qor::test::SmtpStage::other,
               {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"});
  sweep({"SMTP login, pipelined",
         Road::smtp,
         {assign("", "EMAILSYS=SMTP TO=('ann@a.example' 'B\xC3\xB6" "b <b\xC3\xB6" "b@b.example>') "
                     "CC=cc@c.example EMAILID='User <user@a.example>' EMAILPW='s3cret pw' "
                     "SUBJECT=Login"),
          open(), write("Gr\xC3\xBC\xC3\x9F" "e,"), write("the figures."), close()},
         {qor::RC_SMTPFAIL},
         {{"EMAILEHLO", "YES"}, {"EMAILAUTHCLEAR", "YES"}, {"EMAILAUTH", "LOGIN"}},
         &peer});
  // The scenario went the way it is meant to: a login, and the extensions on MAIL FROM.
  EXPECT_NE(peer.received().find("AUTH LOGIN\r\n"), std::string::npos);
  EXPECT_NE(peer.received().find("BODY=8BITMIME SMTPUTF8\r\n"), std::string::npos);
}

// A part that cannot be written (here: its file is gone by the time of the send) must not end
// in a message that the server accepts without it.
TEST_F(Sweep, AnAttachmentThatCannotBeReadLeavesTheMessageUnsent) {
  const std::string missing = scratch_->text_file() + ".gone";
  Scenario scenario{"missing attachment",
                    Road::smtp,
                    {assign("", "EMAILSYS=SMTP TO=ann@a.example ATTACH=('" +
                                    scratch_->text_file() + "' '" + missing + "')"),
                     open(), write("Two files, one of them missing."), close()},
                    {}};
  RunResult r = run(scenario, 0);
  EXPECT_EQ(r.failed_step, 3);
  EXPECT_TRUE(r.status < 0) << r.describe;
  // Every attachment is opened before the connection: the missing one ends it before DATA.
  EXPECT_EQ(r.delivered.find("DATA\r\n"), std::string::npos) << r.delivered;
  EXPECT_EQ(r.delivered.find("\r\n.\r\n"), std::string::npos) << r.delivered;
  EXPECT_EQ(r.heap + r.pool + r.task_pool + r.misreleases, 0);
}

}  // namespace
