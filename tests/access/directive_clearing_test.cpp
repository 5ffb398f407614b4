// Clearing a field with an empty data directive: an empty !EM_ATTACH! takes the files parsed
// from the last one away with its text, and hxesend, called right after a data directive, hands
// the transport the fields as the directive left them (it merges first, as a send directive does).
#include <string>

#include <gtest/gtest.h>

#include "mail/vxemail.h"
#include "qor/reference_api.h"
#include "test_host.h"
#include "unix/hxemail.h"

namespace {

using qor::kit::EmailReference;
using qor::test::ModuleHost;

struct Seen {
  std::string attach, subject;
  int attachments = 0;
};
Seen g_seen;

qor::Status seeing_transport(qor::EmailFile* file, int32_t) {
  const qor::MessageBuffer* buffer = file->buffer;
  g_seen = {};
  g_seen.attach = buffer->fields.attach != nullptr ? buffer->fields.attach : "(null)";
  g_seen.subject = buffer->fields.subject != nullptr ? buffer->fields.subject : "(null)";
  for (const qor::Attachment* a = buffer->attachments; a != nullptr; a = a->next) ++g_seen.attachments;
  return 0;
}

TEST(DirectiveClearing, EmptyAttachRemovesTheFilesAndHxesendSeesIt) {
  struct Case {
    const char* label;
    const char* options;
    std::vector<const char*> records;
    const char* attach;
    int attachments;
    const char* subject;
  } cases[] = {
      {"attach then cleared", "", {"!EM_ATTACH!notes.txt", "!EM_ATTACH!"}, "(null)", 0, "(null)"},
      {"two files then cleared", "",
       {"!EM_ATTACH!('a.txt' 'b.txt')", "!EM_SUBJECT!new", "!EM_ATTACH!"}, "(null)", 0, "new"},
      {"cleared falls back to the assignment", "ATTACH=report.csv",
       {"!EM_ATTACH!notes.txt", "!EM_ATTACH!"}, "report.csv", 1, "(null)"},
      {"set after a clear", "", {"!EM_ATTACH!", "!EM_ATTACH!x.txt"}, "x.txt", 1, "(null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ModuleHost host;
    int64_t baseline = host->live_blocks();
    {
      EmailReference mail(host.host(), "MAIL");
      ASSERT_TRUE(mail.assign("ann@example.org", c.options).ok());
      ASSERT_TRUE(mail.open().ok());
      mail.file()->transport = &seeing_transport;
      for (const char* record : c.records) ASSERT_TRUE(mail.write(record).ok()) << record;
      ASSERT_EQ(hxesend(mail.file()), 0);
      EXPECT_EQ(g_seen.attach, c.attach);
      EXPECT_EQ(g_seen.attachments, c.attachments);
      EXPECT_EQ(g_seen.subject, c.subject);
    }
    EXPECT_EQ(host->live_blocks(), baseline);
  }
}

}  // namespace
