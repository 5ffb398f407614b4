// Address forms against the scripted server: display names in double quotes (commas, escaped
// quotes, brackets and non-ASCII letters inside) give the envelope the address in the angle
// brackets, and texts that are no single mailbox are refused before connecting, the address
// named in the message insert.
#include <string>
#include <vector>

#include "session_fixture.h"
#include "smtp/vxesmtp.h"

namespace qor::test {
namespace {

class AddressForms : public SmtpTest {
 protected:
  // Runs one session on a server of its own; returns the status and the lines it received.
  Status deliver(TestMessage& message, std::vector<std::string>* lines) {
    ScriptedSmtpServer peer;
    host().set_option("EMAILPORT", std::to_string(peer.port()));
    int64_t blocks = host().live_blocks();
    Status status = vxesmtp(message.file(), REQUEST_DELIVER);
    EXPECT_EQ(host().live_blocks(), blocks);
    if (peer.connections() > 0) {
      EXPECT_TRUE(peer.wait_until_done(3000));
    }
    *lines = peer.received_lines();
    return status;
  }
};

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

TEST_F(AddressForms, QuotedDisplayNamesGiveTheEnvelopeTheBracketedAddress) {
  struct Case {
    FieldId field;
    const char* text;
    std::vector<std::string> envelope;  // lines the server must have received
  };
  const Case cases[] = {
      {FIELD_FROM, "\"Doe, John\" <jd@example.com>", {"MAIL FROM:<jd@example.com>"}},
      {FIELD_FROM, "\"John \\\"JD\\\" Doe\" <x@y.example>", {"MAIL FROM:<x@y.example>"}},
      {FIELD_FROM, "\"a <b> c\" <x@y.example>", {"MAIL FROM:<x@y.example>"}},
      {FIELD_EMAILID, "\"Id, The\" <id@x.test>", {"MAIL FROM:<id@x.test>"}},
      {FIELD_TO, "\"Doe, John\" <jd@example.com>", {"RCPT TO:<jd@example.com>"}},
      {FIELD_TO, "\"M\xc3\xbcller, J\xc3\xbcrgen\" <j@example.com> \"Roe, Ann\" <ann@example.com>",
       {"RCPT TO:<j@example.com>", "RCPT TO:<ann@example.com>"}},
      {FIELD_TO, "('\"Doe, John\" <jd@example.com>' 'b@x.test')",
       {"RCPT TO:<jd@example.com>", "RCPT TO:<b@x.test>"}},
      {FIELD_CC, "\"Roe, Ann\" <ann@example.com>", {"RCPT TO:<ann@example.com>"}},
      {FIELD_TO, "postmaster", {"RCPT TO:<postmaster>"}},
      {FIELD_TO, "'\"q l\"@x.test'", {"RCPT TO:<\"q l\"@x.test>"}},
      {FIELD_FROM, "'\"q,l\"@x.test'", {"MAIL FROM:<\"q,l\"@x.test>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TestMessage message;
    message.set(FIELD_TO, "to@x.test");
    message.set(c.field, c.text);
    std::vector<std::string> lines;
    EXPECT_EQ(deliver(message, &lines), 0);
    for (const std::string& line : c.envelope) EXPECT_TRUE(has_line(lines, line)) << line;
  }
}

TEST_F(AddressForms, TextsThatAreNoMailboxAreRefusedBeforeConnecting) {
  struct Case {
    FieldId field;
    const char* text;
    Status expected;
    const char* insert;
  };
  const Case cases[] = {
      {FIELD_TO, "a@b.example NOTIFY=NEVER", RC_BADADDR, "a@b.example NOTIFY=NEVER"},
      {FIELD_TO, "<a@b.example, evil@x.example>", RC_BADADDR, "a@b.example, evil@x.example"},
      {FIELD_TO, "<<a@b.example>", RC_BADADDR, "<a@b.example"},
      {FIELD_TO, "<@evil.example:a@b.example>", RC_BADADDR, "@evil.example:a@b.example"},
      {FIELD_TO, "<a@b.example> evil@x.example", RC_BADADDR, "<a@b.example> evil@x.example"},
      {FIELD_TO, "'ok@x.test' '<b@x.test'", RC_BADADDR, "<b@x.test"},
      {FIELD_CC, "'ok@x.test' 'bad address@x.test'", RC_BADADDR, "bad address@x.test"},
      {FIELD_CC, "dname", RC_BADADDR, "dname"},
      {FIELD_FROM, "\"Doe\" junk <a@b.example>", RC_BADADDR, "Doe"},
      {FIELD_SENDER, "s@x.example extra", RC_BADADDR, "s@x.example extra"},
      {FIELD_REPLYTO, "('r@x.example' 'two words')", RC_BADADDR, "two words"},
      {FIELD_EMAILID, "login-name", RC_BADADDR, "login-name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TestMessage message;
    message.set(FIELD_TO, "to@x.test");
    message.set(c.field, c.text);
    std::vector<std::string> lines;
    EXPECT_EQ(deliver(message, &lines), c.expected);
    EXPECT_EQ(message.file()->aborted, 1);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(host().inserts(), std::vector<std::string>{c.insert});
  }
  EXPECT_EQ(server().connections(), 0);
}

// EMAILID is the sender only without FROM; with FROM it may be a bare login name.
TEST_F(AddressForms, AnEmailidThatIsNotUsedIsNotChecked) {
  TestMessage message;
  message.set(FIELD_TO, "to@x.test");
  message.set(FIELD_FROM, "from@x.test");
  message.set(FIELD_EMAILID, "login-name");
  std::vector<std::string> lines;
  EXPECT_EQ(deliver(message, &lines), 0);
  EXPECT_TRUE(has_line(lines, "MAIL FROM:<from@x.test>"));
}

}  // namespace
}  // namespace qor::test
