// The names the session gives for its own end, against the scripted server: the HELO name and
// the domain of the default sender, from the host's qualified name, the local end's address
// literal when the host has none, and the EMAILHELO option, which is checked before connecting.
#include <chrono>
#include <string>
#include <vector>

#include "qor/clock.h"
#include "qor/identity.h"
#include "session_fixture.h"
#include "smtp/vxesmtp.h"

namespace qor::test {
namespace {

class GreetingNames : public SmtpTest {};

TEST_F(GreetingNames, HeloAndDefaultSenderNameAQualifiedHost) {
  struct Case {
    const char* host_name;  // what the host reports for itself
    const char* helo_option;  // null: EMAILHELO unset
    const char* helo;
    const char* mail_from;
  };
  const Case cases[] = {
      {"client.qormail.test", nullptr, "HELO client.qormail.test",
       "MAIL FROM:<jdoe@client.qormail.test>"},
      // A bare host name is refused by servers that want a qualified one: the address literal
      // of the local end stands in for it.
      {"vm", nullptr, "HELO [127.0.0.1]", "MAIL FROM:<jdoe@[127.0.0.1]>"},
      {"vm", "relay-client.example.test", "HELO relay-client.example.test",
       "MAIL FROM:<jdoe@[127.0.0.1]>"},
      {"client.qormail.test", "[192.0.2.7]", "HELO [192.0.2.7]",
       "MAIL FROM:<jdoe@client.qormail.test>"},
      {"client.qormail.test", "", "HELO client.qormail.test",
       "MAIL FROM:<jdoe@client.qormail.test>"},
  };
  kit::set_fixed_user(host(), "jdoe");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host_name) + " / " + (c.helo_option ? c.helo_option : "unset"));
    ScriptedSmtpServer peer;
    host().set_option("EMAILPORT", std::to_string(peer.port()));
    kit::set_fixed_host_name(host(), c.host_name);
    if (c.helo_option != nullptr) {
      host().set_option("EMAILHELO", c.helo_option);
    } else {
      host().clear_option("EMAILHELO");
    }
    TestMessage message;
    message.set(FIELD_TO, "to@x.test");
    int64_t blocks = host().live_blocks();
    EXPECT_EQ(vxesmtp(message.file(), REQUEST_DELIVER), 0);
    EXPECT_EQ(host().live_blocks(), blocks);
    ASSERT_TRUE(peer.wait_until_done(3000));
    std::vector<std::string> lines = peer.received_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.helo);
    EXPECT_EQ(lines[1], c.mail_from);
  }
}

TEST_F(GreetingNames, AnEmailheloThatIsNoHostNameIsRefusedBeforeConnecting) {
  for (const char* value : {"two words", "a@b.example", "<x.example>", "x.example\r\nMAIL",
                            "-dash.example", "[300.1.1.1]", "under_score.example"}) {
    SCOPED_TRACE(value);
    host().set_option("EMAILHELO", value);
    TestMessage message;
    message.set(FIELD_TO, "to@x.test");
    int64_t blocks = host().live_blocks();
    EXPECT_EQ(vxesmtp(message.file(), REQUEST_DELIVER), RC_BADVALUE);
    EXPECT_EQ(host().live_blocks(), blocks);
    EXPECT_EQ(host().inserts(), std::vector<std::string>{"EMAILHELO"});
  }
  EXPECT_EQ(server().connections(), 0);
}

// The host's own look-up of its qualified name ends within its bound whatever the resolver
// does, and always gives a name.
TEST(QualifiedHostName, IsBoundedAndNeverEmpty) {
  auto start = std::chrono::steady_clock::now();
  std::string name = kit::qualified_host_name(200);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(name.empty());
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 1000);
}

}  // namespace
}  // namespace qor::test
