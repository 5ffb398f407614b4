// The body buffer and the transport of an open file: the choice of transport from a per-file
// EMAILSYS or the host's option, appending and clearing body lines with their counters, the send
// with its delivery log (or none when aborted or failed), hxesend, and the refusals of a
// buffer without memory.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/records.h"
#include "frame/status.h"
#include "mail/vxemail.h"
#include "smtp/vxesmtp.h"
#include "test_host.h"
#include "unix/hxemail.h"
#include "util/text_scan.h"

namespace {

using qor::test::ModuleHost;

// An open file as the open leaves it: a zero-filled file record with its buffer.
struct OpenFile {
  qor::MessageBuffer buffer{};
  qor::EmailFile file{};
  OpenFile() { file.buffer = &buffer; }
};

std::vector<std::string> lines_of(const qor::MessageBuffer& buffer) {
  std::vector<std::string> lines;
  for (const qor::BodyLine* line = buffer.first_line; line != nullptr; line = line->next) {
    lines.emplace_back(line->text, static_cast<size_t>(line->length));
  }
  return lines;
}

TEST(TransportSelection, EmailsysPerFileOrFromTheHost) {
  struct Case {
    const char* per_file;     // null: no EMAILSYS for the file
    const char* host_option;  // null: the host has none
    bool smtp;
  };
  const std::string too_long(1025, 'S');
  const std::vector<Case> cases = {
      {"SMTP", nullptr, true},       {"smtp", nullptr, true},      {"sMtP", "mailer", true},
      {"SMTP ", nullptr, false},     {"'SMTP'", nullptr, false},   {"\"SMTP\"", "SMTP", false},
      {"SMTPX", nullptr, false},     {"SMT", nullptr, false},      {"", "SMTP", false},
      {"/usr/bin/mailer", "SMTP", false},
      {too_long.c_str(), nullptr, false},
      {nullptr, "smtp", true},       {nullptr, "SMTP ", false},    {nullptr, "SMTPX", false},
      {nullptr, "", false},          {nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    ModuleHost host;
    if (c.host_option != nullptr) host->set_option("EMAILSYS", c.host_option);
    OpenFile open;
    std::string value = c.per_file != nullptr ? c.per_file : "";
    open.buffer.fields.emailsys = c.per_file != nullptr ? &value[0] : nullptr;
    std::string label = std::string("file=") + std::string(c.per_file ? c.per_file : "(none)").substr(0, 20) +
                        " host=" + (c.host_option ? c.host_option : "(none)");
    EXPECT_EQ(qor::vx_check_emailsys(&open.file), c.smtp ? 0 : qor::RC_EMAILSYS) << label;
    EXPECT_EQ(qor::vxeopen(&open.file), 0) << label;
    EXPECT_EQ(open.file.transport, c.smtp ? &qor::vxesmtp : &qor::hxepipe) << label;
  }
  ModuleHost host;
  EXPECT_EQ(qor::vx_check_emailsys(nullptr), qor::RC_EMAILSYS);
  EXPECT_EQ(qor::vxeopen(nullptr), 0);
  OpenFile no_buffer;
  no_buffer.file.buffer = nullptr;
  host->set_option("EMAILSYS", "SMTP");
  EXPECT_EQ(qor::vx_check_emailsys(&no_buffer.file), 0);
}

TEST(BodyBuffer, AppendKeepsOrderAndCountersAndClearGivesEverythingBack) {
  ModuleHost host;
  OpenFile open;
  const int64_t before = host->live_blocks();

  qor::vxeclrbf(&open.file);  // clearing an empty buffer changes nothing
  qor::vxeclrbf(nullptr);
  EXPECT_EQ(open.buffer.first_line, nullptr);
  EXPECT_EQ(open.buffer.line_count, 0);

  const std::string binary("a\0b", 3);
  ASSERT_EQ(qor::vxewrite(&open.file, "first line", 10), 0);
  ASSERT_EQ(qor::vxewrite(&open.file, "", 0), 0);
  ASSERT_EQ(qor::vxewrite(&open.file, nullptr, 0), 0);
  ASSERT_EQ(qor::vxewrite(&open.file, binary.data(), 3), 0);
  EXPECT_EQ(lines_of(open.buffer), (std::vector<std::string>{"first line", "", "", binary}));
  EXPECT_EQ(open.buffer.line_count, 4);
  EXPECT_EQ(open.buffer.total_bytes, 13);
  EXPECT_EQ(open.buffer.longest_line, 10);
  // What the lines hold, classified as they came: here a NUL.
  EXPECT_EQ(open.buffer.line_kinds, qor::LINES_CLASSIFIED | qor::TEXT_HAS_NUL);
  EXPECT_EQ(open.buffer.first_line->next->text[0], 0);  // an empty line holds one NUL byte
  EXPECT_EQ(open.buffer.last_line->next, nullptr);
  EXPECT_EQ(std::string(open.buffer.last_line->text, 3), binary);
  EXPECT_EQ(host->live_blocks(), before + 4);

  EXPECT_EQ(qor::vxewrite(&open.file, "x", -1), qor::RC_BADARG);
  EXPECT_EQ(qor::vxewrite(nullptr, "x", 1), qor::RC_BADARG);
  EXPECT_EQ(open.buffer.line_count, 4);

  qor::vxeclrbf(&open.file);
  EXPECT_EQ(host->live_blocks(), before);
  EXPECT_EQ(open.buffer.first_line, nullptr);
  EXPECT_EQ(open.buffer.last_line, nullptr);
  EXPECT_EQ(open.buffer.total_bytes, 0);
  EXPECT_EQ(open.buffer.line_count, 0);
  EXPECT_EQ(open.buffer.longest_line, 0);
  EXPECT_EQ(open.buffer.line_kinds, 0);

  // Lines written after a clear start a new list; the close empties it too.
  ASSERT_EQ(qor::vxewrite(&open.file, "again", 5), 0);
  EXPECT_EQ(lines_of(open.buffer), (std::vector<std::string>{"again"}));
  EXPECT_EQ(open.buffer.line_kinds, qor::LINES_CLASSIFIED);
  ASSERT_EQ(qor::vxewrite(&open.file, "caf\xC3\xA9\r\n", 7), 0);
  EXPECT_EQ(open.buffer.line_kinds,
            qor::LINES_CLASSIFIED | qor::TEXT_HAS_HIGH | qor::TEXT_HAS_BREAK);
  EXPECT_EQ(qor::vxeclose(&open.file), 0);
  EXPECT_EQ(open.buffer.line_count, 0);
  EXPECT_EQ(host->live_blocks(), before);
  EXPECT_EQ(host->misreleases(), 0);
}

TEST(BodyBuffer, NoMemoryLeavesTheBufferAsItWas) {
  ModuleHost host;
  OpenFile open;
  ASSERT_EQ(qor::vxewrite(&open.file, "kept", 4), 0);
  const int64_t before = host->live_blocks();
  host->clock().fail_at = host->clock().allocations + 1;
  EXPECT_EQ(qor::vxewrite(&open.file, "lost", 4), qor::RC_NOMEM);
  EXPECT_EQ(host->live_blocks(), before);
  EXPECT_EQ(lines_of(open.buffer), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(open.buffer.line_count, 1);
  EXPECT_EQ(open.buffer.total_bytes, 4);
  EXPECT_EQ(open.buffer.last_line, open.buffer.first_line);
  ASSERT_EQ(qor::vxewrite(&open.file, "next", 4), 0);  // the next allocation succeeds
  EXPECT_EQ(lines_of(open.buffer), (std::vector<std::string>{"kept", "next"}));
  qor::vxeclose(&open.file);
  EXPECT_EQ(host->live_blocks(), before - 1);
}

// A transport that records what it was handed and answers a chosen status.
struct Recorded {
  int calls = 0;
  int32_t request = 0;
  std::vector<std::string> lines;
  qor::Status answer = 0;
};
Recorded g_recorded;

qor::Status recording_transport(qor::EmailFile* file, int32_t request) {
  g_recorded.calls += 1;
  g_recorded.request = request;
  g_recorded.lines = lines_of(*file->buffer);
  return g_recorded.answer;
}

std::vector<std::string> log_of(const qor::kit::Host& host) {
  std::vector<std::string> out;
  for (const qor::kit::LogEntry& entry : host.log()) {
    out.push_back(std::to_string(entry.group) + "/" + std::to_string(entry.number) + " " +
                  entry.text);
  }
  return out;
}

TEST(Send, CallsTheTransportAndLogsOnlyADelivery) {
  ModuleHost host;
  OpenFile open;
  char to[] = "ann@example.org", subject[] = "Weekly figures", attach[] = "report.pdf";
  open.buffer.fields.to = to;
  open.buffer.fields.subject = subject;
  open.buffer.fields.attach = attach;
  open.file.transport = &recording_transport;
  ASSERT_EQ(qor::vxewrite(&open.file, "line 1", 6), 0);

  g_recorded = {};
  EXPECT_EQ(qor::vxesend(&open.file), 0);
  EXPECT_EQ(g_recorded.calls, 1);
  EXPECT_EQ(g_recorded.request, qor::REQUEST_DELIVER);
  const std::vector<std::string> logged = log_of(host.host());
  ASSERT_EQ(logged.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(logged[i].rfind("17/" + std::to_string(16 + i) + " ", 0), 0u);
  EXPECT_NE(logged[1].find(to), std::string::npos);
  EXPECT_EQ(logged[2], "17/18 " + qor::kit::Host::format_message(17, 18, {""}));  // no Cc
  EXPECT_NE(logged[3].find(subject), std::string::npos);
  EXPECT_NE(logged[4].find(attach), std::string::npos);

  // Sending leaves the lines: the next send carries them again with the new ones.
  ASSERT_EQ(qor::vxewrite(&open.file, "line 2", 6), 0);
  host->clear_log();
  EXPECT_EQ(qor::vxesend(&open.file), 0);
  EXPECT_EQ(g_recorded.lines, (std::vector<std::string>{"line 1", "line 2"}));

  // Aborted: nothing is called and nothing logged.
  host->clear_log();
  g_recorded = {};
  open.file.aborted = 1;
  EXPECT_EQ(qor::vxesend(&open.file), 0);
  EXPECT_EQ(g_recorded.calls, 0);
  EXPECT_TRUE(host->log().empty());

  // hxesend delivers even so, and logs nothing.
  EXPECT_EQ(hxesend(&open.file), 0);
  EXPECT_EQ(g_recorded.calls, 1);
  EXPECT_TRUE(host->log().empty());

  // A failing transport: its status comes back, with no log and the buffer unchanged.
  open.file.aborted = 0;
  for (qor::Status answer : {qor::RC_SMTPFAIL, qor::RC_NORCPT}) {
    g_recorded = {};
    g_recorded.answer = answer;
    EXPECT_EQ(qor::vxesend(&open.file), answer);
    EXPECT_EQ(hxesend(&open.file), answer);
    EXPECT_EQ(g_recorded.calls, 2);
    EXPECT_TRUE(host->log().empty());
    EXPECT_EQ(open.buffer.line_count, 2);
  }

  EXPECT_EQ(hxesend(nullptr), 0);
  open.file.transport = nullptr;
  EXPECT_EQ(hxesend(&open.file), 0);
  EXPECT_EQ(qor::vxesend(nullptr), 0);
  qor::vxeclose(&open.file);
}

TEST(Send, NoStoredSenderIdentity) {
  ModuleHost host;
  char buffer[8] = "keepme";
  int32_t length = 8;
  EXPECT_EQ(qor::vxe_get_emailid(buffer, &length), qor::RC_EMAILSYS);
  EXPECT_STREQ(buffer, "keepme");
  EXPECT_EQ(length, 8);
}

}  // namespace
