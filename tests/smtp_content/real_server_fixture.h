// A module host that delivers through an EMAIL reference to the capturing SMTP server on
// loopback (aiosmtpd), with a fixed clock and user, and reads each message back parsed by
// Python's email package.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/records.h"
#include "capture_server.h"
#include "content_test_support.h"
#include "qor/clock.h"
#include "qor/reference_api.h"
#include "test_host.h"

namespace qor::test {


// Drops a CR only where an LF follows, so "a\r\nb\rc" becomes "a\nb\rc" and a stray CR still shows
// up in a comparison.
inline std::string unix_lines(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

inline std::string local_host_name() { return kTestHostName; }

class RealServer : public ::testing::Test {
 protected:
  // One server process serves the whole suite, so its message numbering runs on from test to test.
  static void SetUpTestSuite() { server_ = new CaptureServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->running()) << "the capture server did not start";
    kit::Host& h = module_.host();
    h.set_option("EMAILHOST", "127.0.0.1");
    h.set_option("EMAILPORT", std::to_string(server_->port()));
    kit::set_fixed_user(h, "jdoe");
    kit::set_fixed_clock(h, reference_clock());
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/qor_files_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Taken after the options, user and clock are set, so that blocks they hold are not counted as
    // leaks in TearDown.
    baseline_ = h.live_blocks();
  }
  void TearDown() override {
    EXPECT_EQ(module_.host().live_blocks(), baseline_);
    // Only the directory name reaches the shell; test file names with quotes or semicolons never
    // do.
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // Sends one message and returns what the server got.
  CapturedMessage deliver(const std::string& options, const std::vector<std::string>& records,
                          const std::string& open_options = "", int32_t recfm_bits = 0,
                          CaptureServer* server = nullptr) {
    if (server == nullptr) server = server_;
    // Set on each call, so a delivery to a test's own server does not leave its port behind for
    // the next one.
    module_.host().set_option("EMAILPORT", std::to_string(server->port()));
    kit::EmailReference mail(module_.host(), "MAIL");
    kit::Outcome outcome = mail.assign("", options + " EMAILSYS=SMTP");
    EXPECT_TRUE(outcome.ok()) << outcome.describe();
    outcome = mail.open(open_options);
    EXPECT_TRUE(outcome.ok()) << outcome.describe();
    if (mail.file() != nullptr) mail.file()->recfm |= recfm_bits;
    for (const std::string& record : records) EXPECT_TRUE(mail.write(record).ok());
    outcome = mail.close();
    EXPECT_TRUE(outcome.ok()) << outcome.describe();
    if (!outcome.ok()) return {};
    // The count lives in the server because each test gets a new fixture object. It is raised
    // before use, so the first message is number 1; a failed close returns earlier and uses up no
    // number.
    std::optional<CapturedMessage> message = server->message(++server->delivered);
    EXPECT_TRUE(message.has_value()) << "the server got no message";
    if (!message) return {};
    EXPECT_EQ(message->fact("defects"), "");
    return *message;
  }

  std::string file(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  inline static CaptureServer* server_ = nullptr;
  ModuleHost module_;
  std::string dir_;
  int64_t baseline_ = 0;
};


}  // namespace qor::test
