// Whole SMTP sessions against the scripted server: the dialogue of a delivered message, the
// sender and recipients, every refusal, disconnect and silence of the server, an early reply in
// the middle of the message text, addresses that would change the dialogue, and failing
// allocations. Each session must end with its status, `aborted` as the outcome says, the
// connection closed, and every descriptor and block given back.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "mail/vxemail.h"
#include "session_fixture.h"
#include "smtp/vxesmtp.h"

namespace qor::test {
namespace {

std::string local_host_name() { return kTestHostName; }

// The commands of a transcript: the lines up to DATA, and those after the end of the text.
std::vector<std::string> commands_of(const std::vector<std::string>& lines) {
  std::vector<std::string> commands;
  bool in_text = false;
  for (const std::string& line : lines) {
    if (in_text) {
      if (line == ".") {
        in_text = false;
        commands.push_back(line);
      }
      continue;
    }
    commands.push_back(line);
    if (line == "DATA") in_text = true;
  }
  return commands;
}

class Session : public SmtpTest {
 protected:
  explicit Session(int timeout_ms = 500) : SmtpTest(timeout_ms) {
    message_.set(FIELD_TO, "'a@x.test' 'b@x.test' 'c@x.test'");
    message_.set(FIELD_FROM, "Sender Name <sender@x.test>");
    message_.set(FIELD_SUBJECT, "Greetings");
    message_.add_line("First line.");
    message_.add_line("Second line.");
  }

  // Runs one session and checks that it gave back everything.
  Status deliver() {
    int64_t blocks = host().live_blocks();
    Status status = vxesmtp(message_.file(), REQUEST_DELIVER);
    expect_all_given_back(blocks);
    return status;
  }
  std::vector<std::string> commands() { return commands_of(server().received_lines()); }

  TestMessage message_;
  const std::string helo_ = "HELO " + local_host_name();
  const std::vector<std::string> full_ = {helo_,
                                          "MAIL FROM:<sender@x.test>",
                                          "RCPT TO:<a@x.test>",
                                          "RCPT TO:<b@x.test>",
                                          "RCPT TO:<c@x.test>",
                                          "DATA",
                                          ".",
                                          "QUIT"};
  std::vector<std::string> first(size_t n) {
    return std::vector<std::string>(full_.begin(), full_.begin() + static_cast<long>(n));
  }
};

TEST_F(Session, DeliversTheMessageFromGreetingToQuit) {
  server().reply_in_pieces(SmtpStage::greeting, {"220-scripted.test\r\n", "220 ready\r\n"});
  message_.set(FIELD_CC, "'d@x.test'");
  EXPECT_EQ(deliver(), 0);
  EXPECT_EQ(message_.file()->aborted, 0);
  std::vector<std::string> expected = first(5);
  expected.push_back("RCPT TO:<d@x.test>");
  expected.insert(expected.end(), {"DATA", ".", "QUIT"});
  EXPECT_EQ(commands(), expected);
  const std::string wire = server().received();
  EXPECT_NE(wire.find("\r\nFirst line.\r\nSecond line.\r\n"), std::string::npos);
  EXPECT_NE(wire.find("\r\nTo: a@x.test, b@x.test, c@x.test\r\n"), std::string::npos) << wire;
}

// The scanner edits what it scans; the session works on copies, so the texts the message
// borrows (bags, the reference's physical name) come back as they were and a second send of
// the same message announces the same recipients.
TEST_F(Session, TheBorrowedAddressTextsComeBackUnchanged) {
  const std::string to = "('a@x.test' 'b@x.test' )";
  const std::string cc = "('d@x.test' 'Eve <e@x.test>' )";
  message_.set(FIELD_TO, to);
  message_.set(FIELD_CC, cc);
  message_.set(FIELD_REPLYTO, "('r@x.test')");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(deliver(), 0);
    EXPECT_EQ(std::string(message_.buffer()->fields.to), to);
    EXPECT_EQ(std::string(message_.buffer()->fields.cc), cc);
    EXPECT_EQ(std::string(message_.buffer()->fields.replyto), "('r@x.test')");
  }
  std::vector<std::string> commands = this->commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "RCPT TO:<e@x.test>"), 2);
}

// ATTACH=() opens the multipart frame without adding a file; the frame must still be closed.
TEST_F(Session, AnEmptyAttachmentListStillClosesTheMultipartBody) {
  message_.set(FIELD_ATTACH, "( )");
  EXPECT_EQ(deliver(), 0);
  const std::string wire = server().received();
  EXPECT_NE(wire.find("\r\n--NEXTPART\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\nSecond line.\r\n\r\n--NEXTPART--\r\n.\r\n"), std::string::npos)
      << wire;
}

TEST_F(Session, RequestThreeDoesNothing) {
  message_.file()->aborted = 7;
  EXPECT_EQ(vxesmtp(message_.file(), REQUEST_NONE), 0);
  EXPECT_EQ(message_.file()->aborted, 7);
  EXPECT_EQ(server().connections(), 0);
}

TEST_F(Session, TheSenderComesFromFromElseEmailidElseTheLogin) {
  struct Case {
    const char* from;
    const char* emailid;
    std::string mail_from;  // empty: the login name at the local host name
  };
  const Case cases[] = {
      {"Sender Name <sender@x.test>", nullptr, "MAIL FROM:<sender@x.test>"},
      {"'plain@x.test'", "id@x.test", "MAIL FROM:<plain@x.test>"},
      {nullptr, "Id <id@x.test>", "MAIL FROM:<id@x.test>"},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    ScriptedSmtpServer peer;
    host().set_option("EMAILPORT", std::to_string(peer.port()));
    TestMessage message;
    message.set(FIELD_TO, "to@x.test");
    if (c.from != nullptr) message.set(FIELD_FROM, c.from);
    if (c.emailid != nullptr) message.set(FIELD_EMAILID, c.emailid);
    EXPECT_EQ(vxesmtp(message.file(), REQUEST_DELIVER), 0);
    ASSERT_TRUE(peer.wait_until_done(3000));
    std::vector<std::string> lines = peer.received_lines();
    ASSERT_GE(lines.size(), 2u);
    if (!c.mail_from.empty()) {
      EXPECT_EQ(lines[1], c.mail_from);
    } else {
      EXPECT_EQ(lines[1].rfind("MAIL FROM:<", 0), 0u) << lines[1];
      EXPECT_NE(lines[1].find("@" + local_host_name() + ">"), std::string::npos) << lines[1];
    }
  }
}

TEST_F(Session, ASenderLongerThanItsBufferIsRefusedNotCut) {
  const std::string fits = std::string(64 - 7, 's') + "@x.test";  // 64 bytes
  message_.set(FIELD_FROM, "<" + fits + ">");
  EXPECT_EQ(deliver(), 0);
  EXPECT_EQ(commands()[1], "MAIL FROM:<" + fits + ">");

  ScriptedSmtpServer peer;
  host().set_option("EMAILPORT", std::to_string(peer.port()));
  message_.set(FIELD_FROM, "<s" + fits + ">");
  EXPECT_EQ(vxesmtp(message_.file(), REQUEST_DELIVER), RC_TOOLONG);
  EXPECT_EQ(message_.file()->aborted, 1);
  ASSERT_TRUE(peer.wait_until_done(3000));
  // The dialogue is still in step: it ends with QUIT, not a dropped connection.
  std::vector<std::string> expected = first(1);
  expected.push_back("QUIT");
  EXPECT_EQ(commands_of(peer.received_lines()), expected);
}

TEST_F(Session, RecipientListsThatAreMissingOrEmpty) {
  struct Case {
    const char* name;
    const char* to;  // null: no TO list
    const char* cc;
    Status expected;
    size_t commands;  // QUIT included: an abandoned dialogue still says it
    bool logs_no_to;
  };
  const Case cases[] = {
      {"no TO", nullptr, nullptr, RC_NORCPT, 3, true},
      {"empty TO", "", nullptr, RC_NORCPT, 3, false},
      {"blank TO", "   ", nullptr, RC_ENDLIST, 3, false},
      {"empty CC", "'a@x.test'", "", 0, 6, false},
      {"blank CC", "'a@x.test'", "  ", RC_ENDLIST, 4, false},
      // Refused before connecting: nothing is announced.
      {"second TO unbalanced", "'a@x.test' '<b@x.test'", nullptr, RC_BADADDR, 0, false},
      {"display name in TO", "'Alice <a@x.test>'", nullptr, 0, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer peer;
    host().set_option("EMAILPORT", std::to_string(peer.port()));
    host().clear_log();
    TestMessage message;
    message.set(FIELD_FROM, "sender@x.test");
    if (c.to != nullptr) message.set(FIELD_TO, c.to);
    if (c.cc != nullptr) message.set(FIELD_CC, c.cc);
    int64_t blocks = host().live_blocks();
    EXPECT_EQ(vxesmtp(message.file(), REQUEST_DELIVER), c.expected);
    EXPECT_EQ(host().live_blocks(), blocks);
    if (c.commands > 0) {
      ASSERT_TRUE(peer.wait_until_done(3000));
    }
    EXPECT_EQ(commands_of(peer.received_lines()).size(), c.commands);
    EXPECT_EQ(log_has(MSG_GROUP_MODULE, 7), c.logs_no_to);
  }
}

// Every refusal, disconnect and silence of the server, and the commands it got before the end.
TEST_F(Session, FaultMatrix) {
  struct Case {
    const char* name;
    std::function<void(ScriptedSmtpServer&)> script;
    Status expected;
    size_t commands;  // how many of the full dialogue's commands the server got
    bool quit = false;  // and then QUIT: a refusal leaves the dialogue in step
  };
  using S = ScriptedSmtpServer;
  const Case cases[] = {
      {"greeting 421", [](S& s) { s.reply(SmtpStage::greeting, "421 not now\r\n"); }, RC_SMTP421, 0},
      {"greeting 554", [](S& s) { s.reply(SmtpStage::greeting, "554 go away\r\n"); }, RC_SMTPBUSY, 0,
       true},
      {"HELO refused", [](S& s) { s.reply(SmtpStage::helo, "501 who\r\n"); }, RC_SMTPFAIL, 1, true},
      {"MAIL refused", [](S& s) { s.reply(SmtpStage::mail, "550 not you\r\n"); }, RC_SMTPFAIL, 2,
       true},
      {"first recipient 452",
       [](S& s) { s.reply(SmtpStage::rcpt, "452 full\r\n"); }, RC_SMTPBUSY, 3, true},
      {"DATA 554", [](S& s) { s.reply(SmtpStage::data, "554 no data\r\n"); }, RC_SMTPBUSY, 6, true},
      {"end of text 552",
       [](S& s) { s.reply(SmtpStage::end_of_data, "552 too big\r\n"); }, RC_SMTPBUSY, 7, true},
      {"QUIT refused", [](S& s) { s.reply(SmtpStage::quit, "500 what\r\n"); }, 0, 8},
      {"disconnect at greeting",
       [](S& s) { s.disconnect_at(SmtpStage::greeting); }, RC_SMTPFAIL, 0},
      {"disconnect at HELO", [](S& s) { s.disconnect_at(SmtpStage::helo); }, RC_SMTPFAIL, 1},
      {"disconnect at MAIL", [](S& s) { s.disconnect_at(SmtpStage::mail); }, RC_SMTPFAIL, 2},
      {"disconnect at RCPT", [](S& s) { s.disconnect_at(SmtpStage::rcpt); }, RC_SMTPFAIL, 3},
      {"disconnect at DATA", [](S& s) { s.disconnect_at(SmtpStage::data); }, RC_SMTPFAIL, 6},
      {"disconnect at end of text",
       [](S& s) { s.disconnect_at(SmtpStage::end_of_data); }, RC_SMTPFAIL, 7},
      {"disconnect at QUIT", [](S& s) { s.disconnect_at(SmtpStage::quit); }, 0, 8},
      {"silent greeting",
       [](S& s) { s.silent_at(SmtpStage::greeting); }, kit::HOST_RC_TIMEOUT, 0},
      {"silent after MAIL", [](S& s) { s.silent_at(SmtpStage::mail); }, kit::HOST_RC_TIMEOUT, 2},
      {"silent after the text",
       [](S& s) { s.silent_at(SmtpStage::end_of_data); }, kit::HOST_RC_TIMEOUT, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer peer;
    c.script(peer);
    host().set_option("EMAILPORT", std::to_string(peer.port()));
    message_.set(FIELD_TO, "'a@x.test' 'b@x.test' 'c@x.test'");
    message_.set(FIELD_FROM, "Sender Name <sender@x.test>");
    const int descriptors = open_descriptors();
    int64_t blocks = host().live_blocks();
    host().clear_log();
    EXPECT_EQ(vxesmtp(message_.file(), REQUEST_DELIVER), c.expected);
    EXPECT_EQ(message_.file()->aborted, c.expected == 0 ? 0 : 1);
    EXPECT_EQ(host().live_blocks(), blocks);
    EXPECT_TRUE(peer.wait_until_done(3000)) << "the connection was left open";
    EXPECT_EQ(open_descriptors(), descriptors);
    std::vector<std::string> expected = first(c.commands);
    if (c.quit) expected.push_back("QUIT");
    if (c.quit && c.commands == 6) {
      // After DATA the transcript helper reads on as text; the QUIT is the last line.
      EXPECT_EQ(peer.received_lines().back(), "QUIT");
    } else {
      EXPECT_EQ(commands_of(peer.received_lines()), expected);
    }
    // No server here refuses a recipient: a disconnect must not be reported as one.
    EXPECT_FALSE(log_has(status_facility(RC_BADADDR), status_number(RC_BADADDR)));
  }
}

TEST_F(Session, ARefusedRecipientIsReportedAfterTheWholeListIsAnnounced) {
  // The greeting comes in two receives; a judge that took it as two replies would judge every
  // later reply one command late and take the refused recipient as accepted.
  server().reply_in_pieces(SmtpStage::greeting, {"220-scripted.test\r\n", "220 ready\r\n"});
  server().replies(SmtpStage::rcpt, {"250 ok\r\n", "550 no such user\r\n", "250 ok\r\n"});
  EXPECT_EQ(deliver(), RC_SMTPFAIL);
  EXPECT_EQ(message_.file()->aborted, 1);
  std::vector<std::string> expected = first(5);
  expected.push_back("QUIT");
  EXPECT_EQ(commands(), expected);
  // The status's own message carries the server's words, not an empty insert.
  EXPECT_EQ(host().inserts(), std::vector<std::string>{"550 no such user"});
  int refusals = 0;
  int addresses = 0;
  for (const kit::LogEntry& entry : host().log()) {
    if (entry.group == status_facility(RC_SMTPFAIL) && entry.number == status_number(RC_SMTPFAIL)) {
      ++refusals;
      EXPECT_NE(entry.text.find("550 no such user"), std::string::npos) << entry.text;
    }
    if (entry.group == status_facility(RC_BADADDR) && entry.number == status_number(RC_BADADDR)) {
      ++addresses;
      EXPECT_NE(entry.text.find("b@x.test"), std::string::npos) << entry.text;
    }
  }
  EXPECT_EQ(refusals, 1);
  EXPECT_EQ(addresses, 1);
}

// A server that checks the sender only once a recipient is named refuses at RCPT time: the
// report names the sender, the list ends there, and the status keeps the server's words, also
// when the farewell after it is refused too.
TEST_F(Session, ARefusalThatIsAboutTheSenderBlamesTheSender) {
  struct Case {
    const char* name;
    const char* reply;
    bool blames_sender;
  };
  const Case cases[] = {
      {"names the sender", "504 5.5.2 <sender@x.test>: Sender address rejected: need FQDN\r\n",
       true},
      {"sender status code", "550 5.1.8 Domain of sender address does not exist\r\n", true},
      {"names the recipient", "550 5.1.1 <a@x.test>: Recipient address rejected\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer peer;
    peer.reply(SmtpStage::rcpt, c.reply);
    peer.reply(SmtpStage::quit, "500 what\r\n");
    host().set_option("EMAILPORT", std::to_string(peer.port()));
    host().clear_log();
    message_.set(FIELD_TO, "'a@x.test' 'b@x.test'");
    message_.set(FIELD_FROM, "sender@x.test");
    EXPECT_EQ(vxesmtp(message_.file(), REQUEST_DELIVER), RC_SMTPFAIL);
    ASSERT_TRUE(peer.wait_until_done(3000));
    std::vector<std::string> commands = commands_of(peer.received_lines());
    EXPECT_EQ(commands.size(), c.blames_sender ? 4u : 5u);  // HELO, MAIL, RCPT..., QUIT
    EXPECT_EQ(commands.back(), "QUIT");
    std::vector<std::string> named;
    for (const kit::LogEntry& entry : host().log()) {
      if (entry.group == status_facility(RC_BADADDR) && entry.number == status_number(RC_BADADDR)) {
        named.push_back(entry.text);
      }
    }
    ASSERT_FALSE(named.empty());
    EXPECT_EQ(named[0].find("sender@x.test") != std::string::npos, c.blames_sender) << named[0];
    std::string reply = c.reply;
    EXPECT_EQ(host().inserts(), std::vector<std::string>{reply.substr(0, reply.size() - 2)});
  }
}

TEST_F(Session, AnEarlyReplyInTheMiddleOfTheTextEndsTheTransfer) {
  const std::string line(99, 'b');
  for (int i = 0; i < 4000; ++i) message_.add_line(line);  // 400 KB of text
  struct Case {
    size_t after_bytes;
    bool must_stop_early;  // the refusal is there before the first look
  };
  for (const Case& c : {Case{0, true}, Case{20000, false}}) {
    SCOPED_TRACE(c.after_bytes);
    ScriptedSmtpServer peer;
    peer.reply_during_data(c.after_bytes, "554 stop sending\r\n");
    host().set_option("EMAILPORT", std::to_string(peer.port()));
    message_.set(FIELD_TO, "'a@x.test'");
    const int descriptors = open_descriptors();
    int64_t blocks = host().live_blocks();
    EXPECT_EQ(vxesmtp(message_.file(), REQUEST_DELIVER), RC_SMTPBUSY);
    EXPECT_EQ(message_.file()->aborted, 1);
    EXPECT_EQ(host().live_blocks(), blocks);
    EXPECT_TRUE(peer.wait_until_done(3000));
    EXPECT_EQ(open_descriptors(), descriptors);
    if (c.must_stop_early) {
      const std::string wire = peer.received();
      EXPECT_EQ(wire.find("\r\n.\r\n"), std::string::npos);  // never terminated
      EXPECT_LT(wire.size(), 200000u);
    }
  }
}

TEST_F(Session, AddressesWithControlCharactersAreRefusedBeforeAnythingIsSent) {
  struct Case {
    FieldId field;
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {FIELD_TO, "TO", "a@x.test>\r\nRCPT TO:<evil@x.test"},
      {FIELD_CC, "CC", "c@x.test\n"},
      {FIELD_FROM, "FROM", "f@x.test\rDATA"},
      {FIELD_SENDER, "SENDER", "s@x.test\x01"},
      {FIELD_REPLYTO, "REPLYTO", "r@x.test\x7f"},
      {FIELD_EMAILID, "EMAILID", "\te@x.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestMessage message;
    message.set(FIELD_TO, "to@x.test");
    message.set(c.field, c.text);
    int64_t blocks = host().live_blocks();
    EXPECT_EQ(vxesmtp(message.file(), REQUEST_DELIVER), RC_BADADDR);
    EXPECT_EQ(message.file()->aborted, 1);
    EXPECT_EQ(host().live_blocks(), blocks);
    EXPECT_EQ(host().inserts(), std::vector<std::string>{c.name});
  }
  EXPECT_EQ(server().connections(), 0);
}

TEST_F(Session, FailuresBeforeTheDialogueAreLogged) {
  struct Case {
    const char* name;
    std::function<void(kit::Host&)> setup;
    int32_t message;
  };
  const Case cases[] = {
      {"no EMAILHOST", [](kit::Host& h) { h.clear_option("EMAILHOST"); }, 2},
      {"no EMAILPORT", [](kit::Host& h) { h.clear_option("EMAILPORT"); }, 3},
      {"nothing listens", [](kit::Host& h) { h.set_option("EMAILPORT", "1"); }, 5},
      {"port not a number", [](kit::Host& h) { h.set_option("EMAILPORT", "smtp"); }, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host().set_option("EMAILHOST", "127.0.0.1");
    host().set_option("EMAILPORT", std::to_string(server().port()));
    host().clear_log();
    c.setup(host());
    TestMessage message;
    message.set(FIELD_TO, "to@x.test");
    const int descriptors = open_descriptors();
    int64_t blocks = host().live_blocks();
    EXPECT_NE(vxesmtp(message.file(), REQUEST_DELIVER), 0);
    EXPECT_EQ(message.file()->aborted, 1);
    EXPECT_EQ(host().live_blocks(), blocks);
    EXPECT_EQ(open_descriptors(), descriptors);
    ASSERT_FALSE(host().log().empty());
    EXPECT_EQ(host().log().back().group, MSG_GROUP_MODULE);
    EXPECT_EQ(host().log().back().number, c.message);
  }
  EXPECT_EQ(server().connections(), 0);
}

// Every allocation of a session failing in turn: each ends with a status and gives back all.
TEST_F(Session, EveryFailedAllocationUnwinds) {
  bool delivered = false;
  for (uint64_t n = 1; n <= 200 && !delivered; ++n) {
    SCOPED_TRACE(n);
    ScriptedSmtpServer peer;
    host().set_option("EMAILPORT", std::to_string(peer.port()));
    message_.set(FIELD_TO, "'a@x.test' 'b@x.test'");
    message_.set(FIELD_FROM, "sender@x.test");
    const int descriptors = open_descriptors();
    int64_t blocks = host().live_blocks();
    host().clock().fail_at = host().clock().allocations + n;
    Status status = vxesmtp(message_.file(), REQUEST_DELIVER);
    host().clock().fail_at = 0;
    delivered = status == 0;
    EXPECT_EQ(message_.file()->aborted, delivered ? 0 : 1);
    EXPECT_EQ(host().live_blocks(), blocks);
    EXPECT_EQ(host().misreleases(), 0);
    if (peer.connections() > 0) {
      EXPECT_TRUE(peer.wait_until_done(3000));
    }
    EXPECT_EQ(open_descriptors(), descriptors);
  }
  EXPECT_TRUE(delivered);
}

}  // namespace
}  // namespace qor::test
