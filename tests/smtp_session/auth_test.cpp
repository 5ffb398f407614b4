// SMTP AUTH against the scripted server: the exact exchange of every mechanism, the choice when
// EMAILAUTH is unset, every refusal of the server (with its words, the secret masked) and every
// refusal of our own before a secret is sent, the order of the secret's sources, and the
// dialogue that stays as it was when no login is asked for or possible. The connections here
// have no TLS, so EMAILAUTHCLEAR=YES lets AUTH through where a test needs it to.
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base64_text.h"
#include "session_fixture.h"
#include "smtp/vxesmtp.h"

namespace qor::test {
namespace {

// Runs whole mail sessions through vxesmtp against a scripted peer and judges them by the returned
// status, the lines the peer received and the message text built for that status. The fixture
// prepares one message with a login name and a secret, and the tests vary options, fields and the
// peer's replies around it. Options stay set in the host from one table row to the next, so a row
// has to set or clear again what it depends on. A peer gets its script before its port goes into
// EMAILPORT, and its lines are read after wait_until_done, when the dialogue is over.
const char kSecret[] = "s3cret-Pa55";
// A reply of several lines: "250-" announces that another line follows, and "250 " with a space
// ends it. A test script that leaves out the space form would keep the client waiting for the
// rest.
const char kOffers[] =
    "250-scripted.test\r\n250-AUTH LOGIN PLAIN XOAUTH2 OAUTHBEARER\r\n250 8BITMIME\r\n";

class Auth : public SmtpTest {
 protected:
  Auth() : SmtpTest(2000) {
    message_.set(FIELD_TO, "'a@x.test'");
    message_.set(FIELD_EMAILID, "Some User <user@x.test>");
    message_.set(FIELD_EMAILPW, kSecret);
    message_.add_line("Hello.");
    host().set_option("EMAILAUTHCLEAR", "YES");
    server().reply(SmtpStage::helo, kOffers);
  }

  // One session on the fixture's own server. The inserts are emptied first so that a message text
  // describes this session alone, and the block count taken before the call must be reached again
  // after it, whether delivery succeeded or failed. The aborted flag has to agree with the status:
  // 0 goes with 0, anything else with 1.
  Status deliver() {
    int64_t blocks = host().live_blocks();
    host().set_inserts({});
    Status status = vxesmtp(message_.file(), REQUEST_DELIVER);
    expect_all_given_back(blocks);
    EXPECT_EQ(message_.file()->aborted, status == 0 ? 0 : 1);
    return status;
  }

  // The lines from the first after EHLO up to MAIL FROM (or to the end).
  std::vector<std::string> auth_lines() {
    std::vector<std::string> lines;
    bool after_ehlo = false;
    for (const std::string& line : server().received_lines()) {
      if (line.compare(0, 4, "MAIL") == 0 || line.compare(0, 4, "QUIT") == 0) break;
      if (after_ehlo) lines.push_back(line);
      if (line.compare(0, 4, "EHLO") == 0) after_ehlo = true;
    }
    return lines;
  }
  bool sent(const char* verb) {
    for (const std::string& line : server().received_lines()) {
      if (line.compare(0, std::strlen(verb), verb) == 0) return true;
    }
    return false;
  }
  std::string message_of(Status status) { return host().describe_status(status); }

  TestMessage message_;
};

// EMAILEHLO is not set here, yet the lines are collected from EHLO on, so this also shows that
// naming a mechanism in EMAILAUTH is enough to get EHLO instead of HELO.
TEST_F(Auth, EachMechanismSendsItsExchangeAndTheMessageFollows) {
  const std::string login = "user@x.test";
  struct Case {
    const char* mechanism;
    std::vector<std::string> replies;  // to AUTH and each response
    std::vector<std::string> expected;
  };
  // The NUL bytes of PLAIN are built with an explicit length, because a plain literal would end at
  // the first of them. The separators are written \001 since an octal escape takes at most three
  // digits; a hexadecimal one would swallow the "a" of "auth" as a further digit.
  const std::vector<Case> cases = {
      {"PLAIN", {"235 2.7.0 ok\r\n"},
       {"AUTH PLAIN " + base64(std::string("\0", 1) + login + std::string("\0", 1) + kSecret)}},
      {"LOGIN", {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"},
       {"AUTH LOGIN", base64(login), base64(kSecret)}},
      {"XOAUTH2", {"235 ok\r\n"},
       {"AUTH XOAUTH2 " + base64("user=" + login + "\001auth=Bearer " + kSecret + "\001\001")}},
      {"OAUTHBEARER", {"235 ok\r\n"}, {}},  // the port is the peer's, below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mechanism);
    ScriptedSmtpServer peer;
    peer.reply(SmtpStage::helo, kOffers);
    peer.replies(SmtpStage::other, c.replies);
    host().set_option("EMAILPORT", std::to_string(peer.port()));
    host().set_option("EMAILAUTH", c.mechanism);
    std::vector<std::string> expected = c.expected;
    // An empty list marks the OAUTHBEARER row. Its text names the port the client connected to,
    // which is known once the peer of this row is listening, so the expected line cannot stand in
    // the table.
    if (expected.empty()) {
      expected = {"AUTH OAUTHBEARER " + base64("n,a=" + login + ",\001host=127.0.0.1\001port=" +
                                               std::to_string(peer.port()) + "\001auth=Bearer " +
                                               kSecret + "\001\001")};
    }
    int64_t blocks = host().live_blocks();
    EXPECT_EQ(vxesmtp(message_.file(), REQUEST_DELIVER), 0) << message_of(RC_AUTHFAIL);
    EXPECT_EQ(host().live_blocks(), blocks);
    EXPECT_TRUE(peer.wait_until_done(3000));
    std::vector<std::string> lines;
    bool after_ehlo = false;
    bool mail = false;
    // Gathers what lies between EHLO and MAIL. The line is stored before the EHLO test sets the
    // flag, so EHLO itself stays out, and reaching MAIL is noted apart because a correct exchange
    // that stopped there would otherwise pass.
    for (const std::string& line : peer.received_lines()) {
      if (line.compare(0, 4, "MAIL") == 0) {
        mail = true;
        break;
      }
      if (after_ehlo) lines.push_back(line);
      if (line.compare(0, 4, "EHLO") == 0) after_ehlo = true;
    }
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(mail);
  }
}

TEST_F(Auth, WithoutEmailAuthTheFirstOfPlainAndLoginOfferedIsUsed) {
  host().set_option("EMAILEHLO", "YES");
  struct Case {
    const char* offers;
    const char* first_line;  // null: no AUTH at all
  };
  // The first row offers LOGIN before PLAIN and still expects PLAIN: the client's preference
  // decides, not the order of the server's list. In the second row CRAM-MD5 is passed over and
  // LOGIN is taken.
  const Case cases[] = {
      {"250-x\r\n250 AUTH LOGIN PLAIN\r\n", "AUTH PLAIN "},
      {"250-x\r\n250 AUTH CRAM-MD5 LOGIN\r\n", "AUTH LOGIN"},
      {"250-x\r\n250 AUTH XOAUTH2\r\n", nullptr},  // a token mechanism is only used when asked
      {"250 x\r\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offers);
    ScriptedSmtpServer peer;
    peer.reply(SmtpStage::helo, c.offers);
    // LOGIN needs two 334 challenges, for name and secret, before the 235. PLAIN sends everything
    // with its AUTH line, so a single 235 completes it.
    if (c.first_line != nullptr && std::string(c.first_line) == "AUTH LOGIN") {
      peer.replies(SmtpStage::other, {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"});
    } else {
      peer.reply(SmtpStage::other, "235 ok\r\n");
    }
    host().set_option("EMAILPORT", std::to_string(peer.port()));
    Status status = vxesmtp(message_.file(), REQUEST_DELIVER);
    EXPECT_EQ(status, 0) << message_of(status);
    EXPECT_TRUE(peer.wait_until_done(3000));
    std::vector<std::string> lines = peer.received_lines();
    ASSERT_GE(lines.size(), 2u);
    if (c.first_line != nullptr) {
      EXPECT_EQ(lines[1].compare(0, std::strlen(c.first_line), c.first_line), 0) << lines[1];
    } else {
      EXPECT_EQ(lines[1].compare(0, 4, "MAIL"), 0) << lines[1];
    }
  }
}

// Offers, login name, secret and EMAILAUTHCLEAR=YES are all in place in the first half, so the
// missing EMAILEHLO and EMAILAUTH are what keep the login away. The second half turns EHLO on and
// removes the secret instead; the mail must then go out without a login rather than fail.
TEST_F(Auth, NoLoginIsTriedWhenNothingAsksForIt) {
  // The dialogue of before: HELO, no AUTH, whatever the server offers and the fields hold.
  EXPECT_EQ(deliver(), 0);
  std::vector<std::string> lines = server().received_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].compare(0, 5, "HELO "), 0);
  EXPECT_EQ(lines[1], "MAIL FROM:<user@x.test>");
  // EHLO offering AUTH, a login name, but no secret anywhere: no AUTH either.
  host().set_option("EMAILEHLO", "YES");
  message_.set(FIELD_EMAILPW, "");
  ScriptedSmtpServer peer;
  peer.reply(SmtpStage::helo, kOffers);
  host().set_option("EMAILPORT", std::to_string(peer.port()));
  EXPECT_EQ(vxesmtp(message_.file(), REQUEST_DELIVER), 0);
  EXPECT_TRUE(peer.wait_until_done(3000));
  EXPECT_EQ(peer.received_lines()[1], "MAIL FROM:<user@x.test>");
}

TEST_F(Auth, TheServersRefusalIsReportedWithItsWordsAndTheSecretMasked) {
  struct Case {
    const char* name;
    const char* mechanism;
    std::vector<std::string> replies;
    Status expected;
    std::vector<std::string> in_message;
    std::vector<std::string> after_auth;  // the client's lines after its AUTH line
  };
  // A server that repeats the secret in both forms, plain and base64. The secret has 11 characters
  // and its base64 form 16, but each must turn into eight asterisks, so the mask does not give the
  // length away.
  const std::string echoed = std::string("535 5.7.8 bad: ") + kSecret + " " + base64(kSecret);
  const std::string json = "{\"status\":\"401\",\"schemes\":\"bearer\"}";
  // The code of the final reply picks the status: 535, 534, 530 and 501 give RC_AUTHFAIL, 454
  // gives RC_SMTPBUSY and 421 gives RC_SMTP421. In the token rows a 334 carries the error details,
  // and the client has to answer it before the server sends its 535; the decoded details must then
  // appear in the message beside that reply. PLAIN has nothing left to answer a further challenge
  // with, so it cancels with "*".
  const std::vector<Case> cases = {
      {"535", "PLAIN", {"535 5.7.8 Authentication credentials invalid\r\n"}, RC_AUTHFAIL,
       {"The login to the SMTP server failed: 535 5.7.8 Authentication credentials invalid"}, {}},
      {"534", "PLAIN", {"534 5.7.9 Please log in with your web browser\r\n"}, RC_AUTHFAIL,
       {"534 5.7.9 Please log in"}, {}},
      {"530", "LOGIN", {"530 5.7.0 Must issue a STARTTLS command first\r\n"}, RC_AUTHFAIL,
       {"530 5.7.0"}, {}},
      {"454 for now", "PLAIN", {"454 4.7.0 Temporary authentication failure\r\n"}, RC_SMTPBUSY,
       {"for now: 454 4.7.0 Temporary authentication failure"}, {}},
      {"421", "PLAIN", {"421 4.3.2 shutting down\r\n"}, RC_SMTP421, {"421 4.3.2"}, {}},
      {"secret echoed", "LOGIN", {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", echoed + "\r\n"},
       RC_AUTHFAIL, {"535 5.7.8 bad: ******** ********"}, {base64("user@x.test"), base64(kSecret)}},
      {"XOAUTH2 error challenge", "XOAUTH2",
       {"334 " + base64(json) + "\r\n", "535 5.7.8 Username and Password not accepted\r\n"},
       RC_AUTHFAIL, {"535 5.7.8 Username and Password not accepted", json}, {""}},
      {"error challenge repeating the token", "XOAUTH2",
       {"334 " + base64("{\"status\":\"401\",\"token\":\"" + std::string(kSecret) + "\"}") +
            "\r\n",
        "535 5.7.8 bad token\r\n"},
       RC_AUTHFAIL, {"535 5.7.8 bad token", "{\"status\":\"401\",\"token\":\"********\"}"}, {""}},
      {"OAUTHBEARER error challenge", "OAUTHBEARER",
       {"334 " + base64(json) + "\r\n", "535 5.7.8 token expired\r\n"}, RC_AUTHFAIL,
       {"token expired", json}, {"AQ=="}},
      {"more challenges than answers", "PLAIN", {"334 \r\n", "501 5.7.0 cancelled\r\n"},
       RC_AUTHFAIL, {"501 5.7.0 cancelled"}, {"*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer peer;
    peer.reply(SmtpStage::helo, kOffers);
    peer.replies(SmtpStage::other, c.replies);
    host().set_option("EMAILPORT", std::to_string(peer.port()));
    host().set_option("EMAILAUTH", c.mechanism);
    host().set_inserts({});
    int64_t blocks = host().live_blocks();
    Status status = vxesmtp(message_.file(), REQUEST_DELIVER);
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(host().live_blocks(), blocks);
    EXPECT_TRUE(peer.wait_until_done(3000));
    std::string text = message_of(status);
    for (const std::string& part : c.in_message) {
      EXPECT_NE(text.find(part), std::string::npos) << text;
    }
    // Checked for every row, not just for those where the server echoes the secret: neither form
    // may reach the text shown to the user.
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_EQ(text.find(base64(kSecret)), std::string::npos) << text;
    std::vector<std::string> lines;
    bool after_auth = false;
    // The MAIL check comes before the loop can end at QUIT, and the AUTH line sets the flag after
    // the storing step, so the list holds the client's answers alone. With PLAIN refused by 535 it
    // stays empty.
    for (const std::string& line : peer.received_lines()) {
      EXPECT_NE(line.compare(0, 4, "MAIL"), 0) << "a refused login goes no further";
      if (line.compare(0, 4, "QUIT") == 0) break;
      if (after_auth) lines.push_back(line);
      if (line.compare(0, 5, "AUTH ") == 0) after_auth = true;
    }
    EXPECT_EQ(lines, c.after_auth);
  }
}

TEST_F(Auth, ALoginThatCannotBeDoneSafelyIsRefusedBeforeAnySecretIsSent) {
  struct Case {
    const char* name;
    std::function<void(kit::Host&, TestMessage&)> set_up;
    const char* offers;
    Status expected;
    const char* reason;
  };
  // Builds the set-up step for rows that differ in EMAILAUTH alone. It captures the pointer, not a
  // copy of the text, which is fine for the string literals passed here because they live as long
  // as the program.
  auto auth = [](const char* value) {
    return [value](kit::Host& h, TestMessage&) { h.set_option("EMAILAUTH", value); };
  };
  // In the second row nothing names a mechanism, but a login would be possible; it must end in
  // RC_AUTHFAIL and not in mail sent without a login. The login name row sets FROM and empties
  // EMAILID, which shows that the FROM address is not used as a login name. An unknown mechanism
  // is a bad option value, hence RC_BADVALUE instead of a failed login.
  const std::vector<Case> cases = {
      {"no TLS", [](kit::Host& h, TestMessage&) {
         h.set_option("EMAILAUTH", "PLAIN");
         h.clear_option("EMAILAUTHCLEAR");
       }, kOffers, RC_AUTHFAIL, "without TLS"},
      {"no TLS, chosen by itself", [](kit::Host& h, TestMessage&) {
         h.set_option("EMAILEHLO", "YES");
         h.set_option("EMAILAUTHCLEAR", "no");
       }, kOffers, RC_AUTHFAIL, "EMAILAUTHCLEAR=YES"},
      {"mechanism not offered", auth("XOAUTH2"), "250-x\r\n250 AUTH PLAIN LOGIN\r\n", RC_AUTHFAIL,
       "it offers AUTH PLAIN LOGIN"},
      {"no AUTH offered", auth("LOGIN"), "250-x\r\n250 8BITMIME\r\n", RC_AUTHFAIL, "offers no AUTH"},
      {"no login name", [](kit::Host& h, TestMessage& m) {
         h.set_option("EMAILAUTH", "PLAIN");
         m.set(FIELD_FROM, "from@x.test");
         m.set(FIELD_EMAILID, "");
       }, kOffers, RC_AUTHFAIL, "no login name"},
      {"no secret", [](kit::Host& h, TestMessage& m) {
         h.set_option("EMAILAUTH", "PLAIN");
         m.set(FIELD_EMAILPW, "");
       }, kOffers, RC_AUTHFAIL, "no secret"},
      {"unknown mechanism", auth("CRAM-MD5"), kOffers, RC_BADVALUE, "EMAILAUTH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestMessage message;
    message.set(FIELD_TO, "'a@x.test'");
    message.set(FIELD_EMAILID, "user@x.test");
    message.set(FIELD_EMAILPW, kSecret);
    message.add_line("Hello.");
    kit::Host& h = host();
    // The rows share one host, so what an earlier row set or cleared would decide the next one.
    // EMAILAUTHCLEAR is put back to YES for the same reason, before set_up may remove it again.
    for (const char* option : {"EMAILAUTH", "EMAILEHLO"}) h.clear_option(option);
    h.set_option("EMAILAUTHCLEAR", "YES");
    c.set_up(h, message);
    ScriptedSmtpServer peer;
    peer.reply(SmtpStage::helo, c.offers);
    h.set_option("EMAILPORT", std::to_string(peer.port()));
    h.set_inserts({});
    int64_t blocks = h.live_blocks();
    Status status = vxesmtp(message.file(), REQUEST_DELIVER);
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(h.live_blocks(), blocks);
    EXPECT_NE(message_of(status).find(c.reason), std::string::npos) << message_of(status);
    EXPECT_TRUE(peer.wait_until_done(3000));
    // The absence of AUTH shows that the refusal came before the secret could leave, and the
    // absence of MAIL that the session did not carry on without the login.
    for (const std::string& line : peer.received_lines()) {
      EXPECT_NE(line.compare(0, 4, "AUTH"), 0) << line;
      EXPECT_NE(line.compare(0, 4, "MAIL"), 0) << line;
    }
  }
}

TEST_F(Auth, TheSecretComesFromTheFirstSourceThatHasOne) {
  const char* home = std::getenv("HOME");
  // A copy is needed because the pointer from getenv may no longer be valid once setenv changes
  // HOME below.
  std::string saved = home != nullptr ? home : "";
  // mkdtemp replaces the XXXXXX in place, so this has to be a writable array and not a pointer to
  // a literal.
  char folder[] = "/tmp/qor-auth-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  std::string netrc = std::string(folder) + "/.netrc";
  FILE* file = std::fopen(netrc.c_str(), "w");
  ASSERT_NE(file, nullptr);
  // The entry matches on both the peer's address and the login name taken from EMAILID. It is
  // present for all rows, so every row but the last also shows that the other source wins over it.
  std::fputs("machine 127.0.0.1 login user@x.test password from-netrc\n", file);
  std::fclose(file);
  ::chmod(netrc.c_str(), 0600);
  ::setenv("HOME", folder, 1);

  struct Case {
    const char* field;    // emailpw=, or null
    const char* option;   // EMAILPW, or null
    const char* command;  // EMAILPWCOMMAND, or null
    const char* secret;
  };
  // Each source is tested with lower ones still set: the field beats option and command, then the
  // option beats the command. The quoted row expects the apostrophes to be removed before the
  // secret is used.
  const Case cases[] = {
      {"from-field", "from-option", "echo from-command", "from-field"},
      {"'quoted field'", nullptr, nullptr, "quoted field"},
      {nullptr, "from-option", "echo from-command", "from-option"},
      {nullptr, nullptr, "echo from-command", "from-command"},
      {nullptr, nullptr, nullptr, "from-netrc"},
  };
  host().set_option("EMAILAUTH", "PLAIN");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    ScriptedSmtpServer peer;
    peer.reply(SmtpStage::helo, kOffers);
    peer.reply(SmtpStage::other, "235 ok\r\n");
    host().set_option("EMAILPORT", std::to_string(peer.port()));
    message_.set(FIELD_EMAILPW, c.field != nullptr ? c.field : "");
    // A null value has to clear the option, because the value of the row before is still set in
    // the host and would be used ahead of the source under test.
    for (auto [name, value] : {std::pair{"EMAILPW", c.option}, {"EMAILPWCOMMAND", c.command}}) {
      if (value != nullptr) host().set_option(name, value);
      else host().clear_option(name);
    }
    EXPECT_EQ(vxesmtp(message_.file(), REQUEST_DELIVER), 0);
    EXPECT_TRUE(peer.wait_until_done(3000));
    EXPECT_EQ(peer.received_lines().at(1),
              "AUTH PLAIN " + base64(std::string("\0user@x.test\0", 13) + c.secret));
  }
  ::setenv("HOME", saved.c_str(), 1);
  // The file goes first, since rmdir removes only an empty directory.
  std::remove(netrc.c_str());
  ::rmdir(folder);
}

}  // namespace
}  // namespace qor::test
