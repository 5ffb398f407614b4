// Server fault soak: deliveries through the reference API (assign, open, write, close, deassign)
// against the scripted loopback SMTP server, each with a fault chosen at random: a refusal, a
// disconnect or silence at one stage of the dialogue, a reply trickled in small pieces, an
// oversized or malformed reply, or a refusal in the middle of the message text. For every
// delivery the soak checks the status against what the fault allows (a message is never
// reported as delivered before the server accepted its text; a good dialogue is never reported
// as failed), that the connection ended, that the descriptors of the process are back where
// they were, and that every memory handle's live-block count is back where it started.
//
//   qor_soak [--count N] [--seconds S] [--seed X] [--timeout-ms T] [--verbose]
//
// The run stops after N deliveries or S seconds, whichever comes first (defaults 3000 and 180),
// and prints a table of the faults tried and their outcomes. Exit status 0 when every delivery
// kept its promises, 1 otherwise, 2 for wrong usage.
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "frame/am_ops.h"
#include "frame/status.h"
#include "qor/host.h"
#include "qor/reference_api.h"
#include "scripted_smtp_server.h"

namespace {

using qor::test::ScriptedSmtpServer;
using qor::test::SmtpStage;
using Clock = std::chrono::steady_clock;

constexpr qor::Status HOST_RC_TIMEOUT = static_cast<qor::Status>(0x80000882u);

int open_descriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count - 1;  // the directory's own descriptor
}

struct StageInfo {
  SmtpStage stage;
  const char* name;
  const char* usual;  // the server's usual reply at this stage
};

constexpr StageInfo STAGES[] = {
    {SmtpStage::greeting, "greeting", "220 soak.test ready\r\n"},
    {SmtpStage::helo, "helo", "250 soak.test\r\n"},
    {SmtpStage::mail, "mail", "250 sender ok\r\n"},
    {SmtpStage::rcpt, "rcpt", "250 recipient ok\r\n"},
    {SmtpStage::data, "data", "354 go ahead\r\n"},
    {SmtpStage::end_of_data, "end-of-data", "250 queued\r\n"},
    {SmtpStage::quit, "quit", "221 bye\r\n"},
};
constexpr size_t STAGE_COUNT = sizeof STAGES / sizeof STAGES[0];

// What a fault allows the delivery to answer.
enum class Expect { delivered, failed, exact };

struct Fault {
  std::string label;       // the row of the report
  std::string detail;      // shown with a violation
  Expect expect = Expect::delivered;
  qor::Status exact = 0;   // with Expect::exact
};

qor::Status status_of_code(int code) {
  if (code == 421) return qor::RC_SMTP421;
  if (code == 450 || code == 451 || code == 452 || code == 552 || code == 554) {
    return qor::RC_SMTPBUSY;
  }
  return qor::RC_SMTPFAIL;
}

// Scripts the server with one fault chosen at random and says what it allows.
Fault choose_fault(std::mt19937& random, ScriptedSmtpServer& server) {
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const StageInfo& at = STAGES[pick(STAGE_COUNT)];
  const bool at_quit = at.stage == SmtpStage::quit;
  Fault fault;
  // Past the accepted text only QUIT is left: whatever goes wrong there, the message is out.
  auto fails_unless_quit = [&](Expect before_quit, qor::Status exact) {
    fault.expect = at_quit ? Expect::delivered : before_quit;
    fault.exact = exact;
  };
  switch (pick(9)) {
    case 0:
      fault.label = "none";
      break;
    case 1: {
      static const int codes[] = {421, 450, 451, 452, 500, 501, 550, 552, 553, 554};
      const int code = codes[pick(sizeof codes / sizeof codes[0])];
      fault.label = "refusal " + std::to_string(code) + " at " + at.name;
      server.reply(at.stage, std::to_string(code) + " refused by the soak\r\n");
      fails_unless_quit(Expect::exact, status_of_code(code));
      break;
    }
    case 2:
      fault.label = std::string("disconnect at ") + at.name;
      server.disconnect_at(at.stage);
      fails_unless_quit(Expect::failed, 0);
      break;
    case 3:
      fault.label = std::string("silence at ") + at.name;
      server.silent_at(at.stage);
      fails_unless_quit(Expect::exact, HOST_RC_TIMEOUT);
      break;
    case 4: {
      fault.label = std::string("trickle at ") + at.name;
      const std::string reply = at.usual;
      std::vector<std::string> pieces;
      for (size_t i = 0; i < reply.size();) {
        size_t n = 1 + pick(3);
        pieces.push_back(reply.substr(i, n));
        i += n;
      }
      server.reply_in_pieces(at.stage, pieces, 1 + static_cast<int>(pick(5)));
      break;
    }
    case 5: {
      const std::string code = std::string(at.usual, 3);
      switch (pick(3)) {
        case 0: {
          fault.label = std::string("too many lines at ") + at.name;
          std::string reply;
          for (int i = 0; i < 101; ++i) reply += code + "-line\r\n";
          server.reply(at.stage, reply + code + " end\r\n");
          fails_unless_quit(Expect::exact, qor::RC_SMTPFAIL);
          break;
        }
        case 1:
          fault.label = std::string("too many bytes at ") + at.name;
          server.reply(at.stage, code + "-" + std::string(70000, 'x') + "\r\n" + code + " end\r\n");
          fails_unless_quit(Expect::exact, qor::RC_SMTPFAIL);
          break;
        default:
          fault.label = std::string("long line at ") + at.name;
          server.reply(at.stage, code + " " + std::string(3000, 'y') + "\r\n");
          break;
      }
      break;
    }
    case 6: {
      static const char* const broken[] = {"hello there\r\n", "25\r\n", "2x0 ok\r\n", "\r\n"};
      switch (pick(3)) {
        case 0: {
          const char* reply = broken[pick(sizeof broken / sizeof broken[0])];
          fault.label = std::string("malformed reply at ") + at.name;
          server.reply(at.stage, reply);
          fails_unless_quit(Expect::failed, 0);
          break;
        }
        case 1:
          fault.label = std::string("bare line feeds at ") + at.name;
          server.reply(at.stage, std::string(at.usual, 3) + "-first\n" + std::string(at.usual, 3) +
                                     " last\n");
          break;
        default:
          // A continuation line and then nothing that ends the reply: the server waits for the
          // next command, the judgement for the last line, until the host's time-out.
          fault.label = std::string("unfinished reply at ") + at.name;
          server.reply(at.stage, std::string(at.usual, 3) + "-and more to come\r\n");
          fails_unless_quit(Expect::exact, HOST_RC_TIMEOUT);
          break;
      }
      break;
    }
    case 7: {
      // Well inside the text of the message (about 3 KB with its header lines).
      const size_t after = pick(2000);
      fault.label = "refusal 554 during the text";
      fault.detail = "after " + std::to_string(after) + " bytes of text";
      server.reply_during_data(after, "554 refused during the text\r\n");
      fault.expect = Expect::failed;
      break;
    }
    default:
      fault.label = "none";
      break;
  }
  return fault;
}

struct Row {
  long tried = 0;
  std::map<std::string, long> outcomes;
};

struct Options {
  long count = 3000;
  double seconds = 180;
  unsigned seed = 0;
  int timeout_ms = 200;
  bool verbose = false;
};

bool parse_options(int argc, char** argv, Options* options) {
  options->seed = static_cast<unsigned>(std::random_device{}());
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--verbose") {
      options->verbose = true;
    } else if (arg == "--count" && (v = value())) {
      options->count = std::strtol(v, nullptr, 10);
    } else if (arg == "--seconds" && (v = value())) {
      options->seconds = std::strtod(v, nullptr);
    } else if (arg == "--seed" && (v = value())) {
      options->seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    } else if (arg == "--timeout-ms" && (v = value())) {
      options->timeout_ms = static_cast<int>(std::strtol(v, nullptr, 10));
    } else {
      return false;
    }
  }
  return options->count > 0 && options->seconds > 0 && options->timeout_ms > 0 &&
         options->timeout_ms <= 10000;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: qor_soak [--count N] [--seconds S] [--seed X] [--timeout-ms T] "
                 "[--verbose]\n");
    return 2;
  }
  std::printf("soak: up to %ld deliveries in %.0f s, seed %u, reply time-out %d ms\n",
              options.count, options.seconds, options.seed, options.timeout_ms);
  std::mt19937 random(options.seed);
  std::map<std::string, Row> table;
  std::vector<std::string> violations;
  const Clock::time_point start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(options.seconds));
  const std::string body_line(900, 'b');
  long delivered = 0;
  long done = 0;
  double slowest = 0;
  for (; done < options.count && Clock::now() < deadline; ++done) {
    ScriptedSmtpServer server;
    Fault fault = choose_fault(random, server);
    std::vector<std::string> broken;
    qor::Status status = 0;
    std::string status_name;
    const Clock::time_point began = Clock::now();
    {
      qor::kit::HostConfig config;
      config.reply_timeout_ms = options.timeout_ms;
      qor::kit::Host host(config);
      if (host.attach_module(&mcn_main) != 0) {
        std::fprintf(stderr, "soak: the module does not attach\n");
        return 1;
      }
      host.set_option("EMAILHOST", "127.0.0.1");
      host.set_option("EMAILPORT", std::to_string(server.port()));
      const int descriptors = open_descriptors();
      const int64_t blocks = host.live_blocks();
      {
        qor::kit::EmailReference mail(host, "SOAK");
        qor::kit::Outcome step = mail.assign(
            "", "TO='soak@x.test' SUBJECT='Soak delivery' FROM='sender@x.test' EMAILSYS=SMTP");
        const char* stage = "assign";
        if (step.ok()) {
          stage = "open";
          step = mail.open();
        }
        for (int i = 0; step.ok() && i < 4; ++i) {
          stage = "write";
          step = mail.write(i == 2 ? "." : body_line);
        }
        if (step.ok()) {
          qor::kit::Outcome closed = mail.close();
          status = closed.status;
          status_name = closed.name;
        } else {
          broken.push_back(std::string(stage) + " failed: " + step.describe());
        }
        mail.deassign();
      }
      if (server.connections() > 0 && !server.wait_until_done(options.timeout_ms + 3000)) {
        broken.push_back("the connection was left open");
      }
      if (open_descriptors() != descriptors) {
        broken.push_back("descriptors " + std::to_string(open_descriptors()) + ", were " +
                         std::to_string(descriptors));
      }
      if (host.live_blocks() != blocks || host.misreleases() != 0) {
        broken.push_back("live blocks " + std::to_string(host.live_blocks()) + ", were " +
                         std::to_string(blocks) + "; misreleases " +
                         std::to_string(host.misreleases()));
      }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    if (elapsed > slowest) slowest = elapsed;
    if (elapsed > 3.0 * options.timeout_ms / 1000.0 + 2.0) {
      broken.push_back("took " + std::to_string(elapsed) + " s");
    }
    switch (fault.expect) {
      case Expect::delivered:
        if (status != 0) broken.push_back("expected delivery, got " + status_name);
        break;
      case Expect::failed:
        if (status == 0) broken.push_back("reported as delivered");
        break;
      case Expect::exact:
        if (status != fault.exact) {
          broken.push_back("expected " + qor::kit::Host::status_name(fault.exact) + ", got " +
                           status_name);
        }
        break;
    }
    if (status == 0) ++delivered;
    Row& row = table[fault.label];
    ++row.tried;
    ++row.outcomes[status_name.empty() ? "(none)" : status_name];
    for (const std::string& why : broken) {
      violations.push_back("delivery " + std::to_string(done) + " (" + fault.label +
                           (fault.detail.empty() ? "" : ", " + fault.detail) + "): " + why);
    }
    if (options.verbose) {
      std::printf("%6ld %-40s %s\n", done, fault.label.c_str(), status_name.c_str());
    }
  }
  const double total = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("\n%-44s %7s  %s\n", "fault", "tried", "outcomes");
  for (const auto& [label, row] : table) {
    std::string outcomes;
    for (const auto& [name, n] : row.outcomes) {
      if (!outcomes.empty()) outcomes += ", ";
      outcomes += name + " " + std::to_string(n);
    }
    std::printf("%-44s %7ld  %s\n", label.c_str(), row.tried, outcomes.c_str());
  }
  // The same outcomes by kind of fault, over every stage.
  std::map<std::string, Row> kinds;
  for (const auto& [label, row] : table) {
    const size_t at = label.find(" at ");
    Row& kind = kinds[at == std::string::npos ? label : label.substr(0, at)];
    kind.tried += row.tried;
    for (const auto& [name, n] : row.outcomes) kind.outcomes[name] += n;
  }
  std::printf("\n%-44s %7s  %s\n", "kind of fault (every stage)", "tried", "outcomes");
  for (const auto& [label, row] : kinds) {
    std::string outcomes;
    for (const auto& [name, n] : row.outcomes) {
      if (!outcomes.empty()) outcomes += ", ";
      outcomes += name + " " + std::to_string(n);
    }
    std::printf("%-44s %7ld  %s\n", label.c_str(), row.tried, outcomes.c_str());
  }
  std::printf("\n%ld deliveries in %.1f s (%ld delivered, %ld refused or failed), %zu kinds of "
              "fault, slowest %.3f s, %zu violations\n",
              done, total, delivered, done - delivered, table.size(), slowest, violations.size());
  for (size_t i = 0; i < violations.size() && i < 40; ++i) {
    std::printf("VIOLATION %s\n", violations[i].c_str());
  }
  return violations.empty() ? 0 : 1;
}
