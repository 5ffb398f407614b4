// qor_host_loop: W1 as a program that embeds the host kit would send it: one process, one host,
// the module loaded once, and COUNT messages, each its own EMAIL reference (assign, open, one
// write per body line, close, deassign) and so its own SMTP session.
//
//   qor_host_loop --port N --count C --body FILE [--host ADDR] [--module PATH]
//
// The module defaults to the libqorvmail.so of the build this program was configured against.
// The first failing call ends the loop: its status is shown on standard error, exit status 1.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "qor/host.h"
#include "qor/reference_api.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: qor_host_loop --port N --count C --body FILE [--host ADDR] "
                       "[--module PATH]\n");
  return 64;
}

bool report(const char* step, long message, const qor::kit::Outcome& outcome) {
  if (!outcome.failed()) return true;
  std::fprintf(stderr, "qor_host_loop: message %ld: %s: %s\n", message, step,
               outcome.describe().c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port, body_path, address = "127.0.0.1", module = QOR_DEFAULT_MODULE;
  long count = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--port") port = argv[++i];
    else if (arg == "--count") count = std::atol(argv[++i]);
    else if (arg == "--body") body_path = argv[++i];
    else if (arg == "--host") address = argv[++i];
    else if (arg == "--module") module = argv[++i];
    else return usage();
  }
  if (port.empty() || body_path.empty() || count <= 0) return usage();

  std::vector<std::string> lines;
  {
    std::ifstream body(body_path);
    if (!body) {
      std::fprintf(stderr, "qor_host_loop: cannot read %s\n", body_path.c_str());
      return 1;
    }
    for (std::string line; std::getline(body, line);) lines.push_back(line);
  }

  qor::kit::Host host;
  std::string error;
  if (host.load_module(module, &error) != 0) {
    std::fprintf(stderr, "qor_host_loop: cannot load %s: %s\n", module.c_str(), error.c_str());
    return 1;
  }
  host.set_option("EMAILSYS", "SMTP");
  host.set_option("EMAILHOST", address);
  host.set_option("EMAILPORT", port);
  host.set_log_sink([](const qor::kit::LogEntry&) {});

  for (long m = 1; m <= count; ++m) {
    qor::kit::EmailReference mail(host, "BENCH");
    if (!report("assign", m, mail.assign("sink@localhost", "SUBJECT='bench message'")) ||
        !report("open", m, mail.open())) {
      return 1;
    }
    for (const std::string& line : lines) {
      if (!report("write", m, mail.write(line))) return 1;
    }
    if (!report("close", m, mail.close()) || !report("deassign", m, mail.deassign())) return 1;
    host.clear_log();  // the delivery log of each message; the loop keeps no history
  }
  return 0;
}
