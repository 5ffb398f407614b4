// The extended greeting: the keyword table parsed from EHLO replies, EHLO against the scripted
// server (a reply in pieces read whole, the fall-back to HELO and when it is not allowed), and
// the dialogue that stays HELO while none of the options that ask for EHLO is set.
#include <unistd.h>

#include <string>
#include <vector>

#include "session_fixture.h"
#include "smtp/ehlo.h"
#include "smtp/vxesmtp.h"

namespace qor::test {
namespace {

// Checks the client's view of a server's extensions at two levels. The table tests feed reply
// texts straight to the parser and query the result; the session tests let the client greet a
// scripted server and compare the commands that arrive there. The keyword table links the two: a
// greeting fills it from the reply, and later steps ask it what the server offers. Options set on
// the host decide whether EHLO is tried at all and whether HELO may follow a refusal.
std::string parameters(const EhloKeywords& table, const char* keyword) {
  int32_t length = -1;
  const char* text = ehlo_parameters(&table, keyword, &length);
  // A null result means the keyword is not in the table. The marker keeps that apart from a
  // keyword offered without parameters, which gives an empty string.
  if (text == nullptr) return "<absent>";
  return std::string(text, static_cast<size_t>(length));
}

TEST(EhloKeywordTable, ParsesTheLinesAfterTheFirstCaseInsensitively) {
  // Six lines count: PIPELINING, size, both AUTH lines, 8BITMIME and STARTTLS. The greeting line
  // is no keyword, and the line with an asterisk in its keyword and the one with nothing after the
  // hyphen are dropped without ending the parse.
  const std::string reply =
      "250-mail.example.test greets you\r\n"
      "250-PIPELINING\r\n"
      "250-size 35882577\r\n"
      "250-AUTH LOGIN  PLAIN XOAUTH2 \r\n"
      "250-AUTH=LOGIN CRAM-MD5\r\n"
      "250-8BITMIME\r\n"
      "250-bad*keyword here\r\n"
      "250-\r\n"
      "250 STARTTLS\r\n";
  EhloKeywords table{};
  ehlo_take_reply(&table, reply.data(), static_cast<int32_t>(reply.size()));
  EXPECT_EQ(table.count, 6);
  struct Case {
    const char* keyword;
    const char* parameters;
  };
  // The parameters of AUTH lose the trailing blank but keep the double blank inside. The last pair
  // guards against matching on a mere beginning: STARTTLSX must not be found through STARTTLS.
  const Case cases[] = {
      {"PIPELINING", ""},         {"pipelining", ""},
      {"SIZE", "35882577"},       {"Auth", "LOGIN  PLAIN XOAUTH2"},
      {"8BITMIME", ""},           {"STARTTLS", ""},
      {"mail.example.test", nullptr}, {"bad", nullptr},
      {"SMTPUTF8", nullptr},      {"STARTTLSX", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword);
    EXPECT_EQ(parameters(table, c.keyword), c.parameters != nullptr ? c.parameters : "<absent>");
    EXPECT_EQ(ehlo_offers(&table, c.keyword), c.parameters != nullptr);
  }
  EXPECT_TRUE(ehlo_offers_parameter(&table, "auth", "plain"));
  EXPECT_TRUE(ehlo_offers_parameter(&table, "AUTH", "XOAUTH2"));
  EXPECT_TRUE(ehlo_offers_parameter(&table, "AUTH", "CRAM-MD5"));  // the old "AUTH=" form
  // Parameters are compared as whole words, so the beginning of PLAIN is not enough.
  EXPECT_FALSE(ehlo_offers_parameter(&table, "AUTH", "PLAI"));
  EXPECT_FALSE(ehlo_offers_parameter(&table, "SIZE", "PLAIN"));

  // Forgetting has to empty the table, so that offers from an earlier greeting are not relied on
  // after it.
  ehlo_forget(&table);
  EXPECT_FALSE(ehlo_offers(&table, "STARTTLS"));
}

// The filler stops between 20 and 7 bytes short of the limit, and the two last lines add 14 + 16 =
// 30. The AUTH line therefore always ends past the limit and must be missing, since half a line
// could be misread. STARTTLS may or may not fit, so nothing is claimed about it.
TEST(EhloKeywordTable, AReplyCutAtTheTextSizeKeepsOnlyItsCompleteLines) {
  std::string reply = "250-server\r\n";
  while (reply.size() < static_cast<size_t>(EHLO_TEXT_SIZE) - 20) reply += "250-X-FILLER\r\n";
  reply += "250-STARTTLS\r\n250 AUTH PLAIN\r\n";
  ASSERT_GT(reply.size(), static_cast<size_t>(EHLO_TEXT_SIZE));
  EhloKeywords table{};
  ehlo_take_reply(&table, reply.data(), static_cast<int32_t>(reply.size()));
  // The filler lines may also outnumber the table's entries, and the count must stay within the
  // array.
  EXPECT_LE(table.count, EHLO_KEYWORD_MAX);
  EXPECT_FALSE(ehlo_offers(&table, "AUTH"));
  EXPECT_TRUE(ehlo_offers(&table, "X-FILLER"));
}

// The message has a recipient, a sender and one body line but sets no login fields, so the
// greeting is what varies between the tests.
class Ehlo : public SmtpTest {
 protected:
  Ehlo() : SmtpTest(500) {
    message_.set(FIELD_TO, "'a@x.test'");
    message_.set(FIELD_FROM, "sender@x.test");
    message_.add_line("Body.");
  }
  Status deliver() {
    int64_t blocks = host().live_blocks();
    Status status = vxesmtp(message_.file(), REQUEST_DELIVER);
    expect_all_given_back(blocks);
    return status;
  }
  std::vector<std::string> lines() { return server().received_lines(); }
  std::string name() { return kTestHostName; }
  TestMessage message_;
};

TEST_F(Ehlo, AMultiLineReplyInPiecesIsReadWholeAndItsKeywordsKept) {
  // The first cut falls inside a number, so SIZE reads 1000000 only if the pieces are joined
  // before parsing; taken alone, the first piece would give 1000. The second piece ends after a
  // "250-" line, which means the reply is not finished.
  server().reply_in_pieces(SmtpStage::helo,
                           {"250-scripted.test\r\n250-SIZE 1000", "000\r\n250-STARTTLS\r\n",
                            "250 AUTH PLAIN LOGIN\r\n"},
                           20);
  SessionRecord session(server().port());
  // The server speaks first. This reply has to be consumed before EHLO goes out, or it would be
  // taken for the answer to it.
  ASSERT_EQ(vxe_check_resp(session.get()), 0);  // the greeting
  GreetingPlan plan{true, true};
  // 7 is the length of "me.test", passed beside the text.
  ASSERT_EQ(smtp_greet(session.get(), "me.test", 7, plan), 0);
  const EhloKeywords& table = session->extensions;
  EXPECT_EQ(table.extended, 1);
  EXPECT_EQ(parameters(table, "SIZE"), "1000000");
  EXPECT_TRUE(ehlo_offers(&table, "starttls"));
  EXPECT_TRUE(ehlo_offers_parameter(&table, "AUTH", "LOGIN"));
  // Nothing of the reply may stay behind: leftover bytes would be read as the answer to the next
  // command, and a kept copy would still hold memory.
  EXPECT_EQ(session->pending_len, 0);
  EXPECT_EQ(session->reply_copy, nullptr);
  session.close();
  ASSERT_TRUE(server().wait_until_done(3000));
  EXPECT_EQ(lines().at(0), "EHLO me.test");
}

// Besides no setting at all, the values that switch a feature off must leave the greeting as HELO,
// in capitals or small letters.
TEST_F(Ehlo, WithoutTheOptionsTheDialogueStaysHelo) {
  for (const char* unchanged : {"", "EMAILTLS=NONE", "EMAILAUTH=none", "EMAILEHLO=NO"}) {
    SCOPED_TRACE(unchanged);
    ScriptedSmtpServer peer;
    host().set_option("EMAILPORT", std::to_string(peer.port()));
    std::string setting = unchanged;
    // An entry is split at its equals sign into option name and value; an empty entry sets
    // nothing.
    if (!setting.empty()) {
      host().set_option(setting.substr(0, setting.find('=')), setting.substr(setting.find('=') + 1));
    }
    EXPECT_EQ(vxesmtp(message_.file(), REQUEST_DELIVER), 0);
    ASSERT_TRUE(peer.wait_until_done(3000));
    EXPECT_EQ(peer.received_lines().at(0), "HELO " + name());
    // Clears the three options whichever was set, so the next entry starts from none.
    for (const char* option : {"EMAILTLS", "EMAILAUTH", "EMAILEHLO"}) host().clear_option(option);
  }
}

// What a server that does not know EHLO gets, by what was asked for.
TEST_F(Ehlo, FallsBackToHeloOnlyWhenNeitherTlsNorAuthWasAskedFor) {
  struct Case {
    const char* name;
    const char* option;
    const char* value;
    const char* reply;
    Status expected;
    std::vector<std::string> commands;  // after the EHLO
  };
  const std::string mail = "MAIL FROM:<sender@x.test>";
  // 500 and 502 say the command is not known, so plain HELO is worth a try. 550 and 421 are
  // refusals of another kind and end the session. When AUTH or TLS was asked for, even 500 and 502
  // are final, because a HELO session could not provide either.
  const Case cases[] = {
      {"EHLO asked, 502", "EMAILEHLO", "YES", "502 not implemented\r\n", 0, {"HELO", mail}},
      {"EHLO asked, 500", "EMAILEHLO", "yes", "500 syntax error\r\n", 0, {"HELO", mail}},
      {"EHLO asked, 550", "EMAILEHLO", "YES", "550 no\r\n", RC_SMTPFAIL, {}},
      {"EHLO asked, 421", "EMAILEHLO", "YES", "421 closing\r\n", RC_SMTP421, {}},
      {"AUTH asked, 502", "EMAILAUTH", "PLAIN", "502 not implemented\r\n", RC_SMTPFAIL, {}},
      {"TLS asked, 500", "EMAILTLS", "STARTTLS", "500 what\r\n", RC_SMTPFAIL, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer peer;
    // The second reply is there for the HELO of a fall-back; the refused cases never get to it.
    peer.replies(SmtpStage::helo, {c.reply, "250 hello\r\n"});
    host().set_option("EMAILPORT", std::to_string(peer.port()));
    host().set_option(c.option, c.value);
    int64_t blocks = host().live_blocks();
    EXPECT_EQ(vxesmtp(message_.file(), REQUEST_DELIVER), c.expected);
    EXPECT_EQ(host().live_blocks(), blocks);
    ASSERT_TRUE(peer.wait_until_done(3000));
    std::vector<std::string> got = peer.received_lines();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "EHLO " + name());
    // Offset by one because got[0] is the EHLO. Only the beginning is compared, so "HELO" stands
    // for the command with whatever host name follows.
    for (size_t i = 0; i < c.commands.size(); ++i) {
      ASSERT_LT(i + 1, got.size());
      EXPECT_EQ(got[i + 1].substr(0, c.commands[i].size()), c.commands[i]);
    }
    // After a refusal at most one more line is allowed beside the EHLO, which leaves room for a
    // QUIT but not for a message.
    if (c.commands.empty()) {
      EXPECT_LE(got.size(), 2u) << "more was sent after the refusal";
    }
    host().clear_option(c.option);
  }
}

}  // namespace
}  // namespace qor::test
