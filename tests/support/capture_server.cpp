// The capturing SMTP server of capture_server.h: a child process of /usr/bin/python3 with a
// pipe on its standard input (closing it stops the server) and one on its standard output (the
// port). Waits are bounded; a server that does not stop is ended by its PID.
#include "capture_server.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_host.h"

namespace qor::test {

namespace {

// Runs a Python SMTP server as a child process and reads back the messages it stored. The
// constructor makes a temporary directory, starts the script in its "serve" mode and waits for the
// port; message() polls the directory for numbered files and runs the same script in its "dump"
// mode to get the parsed facts. The destructor ends the child first and then removes the
// directory. A constructor that fails part way leaves the port at 0, so running() must be checked
// before use.
std::string script() { return source_root() + "/tests/support/capture_smtpd.py"; }

// Decodes two digits at a time, so "4869" becomes "Hi". An odd last digit is ignored, and
// std::stoi throws on a pair that does not start with a number.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Tells a file that cannot be opened (nothing) from one that is empty (an empty string); message()
// relies on this while it polls.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string CapturedMessage::fact(const std::string& key) const {
  auto it = facts.find(key);
  return it == facts.end() ? "<missing " + key + ">" : it->second;
}

// Values with the same key come back in the order the dump printed them, because a multimap keeps
// insertion order among equal keys. An absent key gives an empty vector.
std::vector<std::string> CapturedMessage::all(const std::string& key) const {
  std::vector<std::string> values;
  auto [first, last] = facts.equal_range(key);
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  return values;
}

CaptureServer::CaptureServer(int line_limit) {
  char pattern[] = "/tmp/qor_capture_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0) return;
  if (pipe(out_pipe) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    // The child must not keep the write end of its own standard input, or it would never see the
    // end of file that tells it to stop.
    close(in_pipe[1]);
    close(out_pipe[0]);
    std::string path = script();
    std::string limit = std::to_string(line_limit);
    execl("/usr/bin/python3", "python3", path.c_str(), "serve", dir_.c_str(), "--lifetime", "300",
          "--line-limit", limit.c_str(), static_cast<char*>(nullptr));
    // Reached when exec fails. _exit skips the exit handlers and stdio buffers copied from the
    // test program; the parent then reads end of file and the port stays 0.
    _exit(127);
  }
  close(in_pipe[0]);
  // With the parent's copy closed, a child that dies early gives end of file at once instead of a
  // wait until the deadline.
  close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  if (pid_ < 0) {
    close(out_pipe[0]);
    return;
  }
  // "PORT n" within 20 seconds.
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The line may arrive in parts, so text is gathered up to the newline; polling in slices of 200
  // ms lets the deadline be checked again.
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{out_pipe[0], POLLIN, 0};
    if (poll(&fd, 1, 200) <= 0) continue;
    char chunk[64];
    ssize_t n = read(out_pipe[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(out_pipe[0]);
  if (text.rfind("PORT ", 0) == 0) port_ = std::atoi(text.c_str() + 5);
}

CaptureServer::~CaptureServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    int status = 0;
    bool ended = false;
    // Allows up to 100 waits of 50 ms, about five seconds, for the child to stop after its input
    // was closed.
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      // Collects the killed child so that no zombie is left.
      waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty()) {
    std::string command = "rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
  }
}

std::optional<CapturedMessage> CaptureServer::message(int n, int timeout_ms) const {
  std::string base = dir_ + "/" + std::to_string(n);
  std::optional<std::string> raw;
  // A timeout of 0 still looks once; the default of 10000 looks up to 201 times.
  for (int waited = 0; waited <= timeout_ms; waited += 50) {
    raw = read_file(base + ".eml");
    if (raw) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!raw) return std::nullopt;
  CapturedMessage message;
  message.raw = *raw;
  // The first line is the sender and the following ones are the recipients. A missing envelope
  // file leaves both empty and is not an error.
  std::istringstream envelope(read_file(base + ".env").value_or(""));
  std::getline(envelope, message.mail_from);
  for (std::string rcpt; std::getline(envelope, rcpt);) message.rcpt_tos.push_back(rcpt);

  std::string command = "/usr/bin/python3 '" + script() + "' dump '" + base + ".eml'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char chunk[4096];
  for (size_t n_read; (n_read = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n_read);
  pclose(pipe);
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    // A dump line is a key, a space and the value in hexadecimal, so values may contain line ends.
    // Lines without a space are skipped.
    message.facts.emplace(line.substr(0, space), from_hex(line.substr(space + 1)));
  }
  return message;
}

}  // namespace qor::test
