// The secret of a login left in no memory the module gives back: whole programs through an EMAIL
// reference (assign with EMAILPW, open, write, close, deassign) log in to the scripted server
// with each mechanism, and on the way to a refusal, while every block released to the host is
// searched for the secret and the base64 texts a login sends with it. The secret comes from the
// assignment's option statement (once, or twice so that one value replaces the other), from
// the open's, and from the EMAILPW host option.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base64_text.h"
#include "qor/reference_api.h"
#include "scripted_smtp_server.h"
#include "test_host.h"

namespace qor::test {
namespace {

const std::string kLogin = "user@a.example";
const std::string kSecret = "s3cret-Pa55word";

// The secret as it could be left behind: itself and the base64 of every response that holds it.
std::vector<std::string> secret_forms() {
  return {kSecret, base64(kSecret), base64(std::string(1, '\0') + kLogin + '\0' + kSecret),
          base64("user=" + kLogin + "\001auth=Bearer " + kSecret + "\001\001"),
          base64("n,a=" + kLogin + ",\001auth=Bearer " + kSecret + "\001\001")};
}

class SecretWipe : public ::testing::Test {
 protected:
  SecretWipe() : module_(config()) {
    host().set_option("EMAILHOST", "127.0.0.1");
    host().set_option("EMAILAUTHCLEAR", "YES");  // the scripted server has no TLS here
  }

  kit::Host& host() { return module_.host(); }

  // Every released block is searched as it goes; a hit names the form and the block's size.
  kit::HostConfig config() {
    kit::HostConfig config;
    config.reply_timeout_ms = 2000;
    config.on_release = [this](const void* block, uint32_t size) {
      std::string bytes(static_cast<const char*>(block), size);
      for (const std::string& form : forms_) {
        if (bytes.find(form) != std::string::npos) {
          left_.push_back(form + " in a block of " + std::to_string(size) + " bytes");
        }
      }
    };
    return config;
  }

  // One whole program: the statement of the assignment and of the open, a line, the close.
  kit::Outcome send(const std::string& assign_options, const std::string& open_options) {
    kit::EmailReference mail(host(), "LOGIN");
    kit::Outcome outcome = mail.assign("", "EMAILSYS=SMTP TO=ann@a.example EMAILID='User <" +
                                               kLogin + ">' " + assign_options);
    EXPECT_TRUE(outcome.ok()) << outcome.describe();
    outcome = mail.open(open_options);
    EXPECT_TRUE(outcome.ok()) << outcome.describe();
    EXPECT_TRUE(mail.write("Logged in.").ok());
    outcome = mail.close();
    EXPECT_TRUE(mail.deassign().ok());
    return outcome;
  }

  const std::vector<std::string> forms_ = secret_forms();
  std::vector<std::string> left_;
  ModuleHost module_;
};

TEST_F(SecretWipe, NoReleasedBlockHoldsTheSecret) {
  struct Case {
    const char* name;
    const char* mechanism;
    std::vector<std::string> replies;  // to AUTH and its responses
    std::string assign_options, open_options, host_option;
    bool delivered;
  };
  const std::string given = "EMAILPW='" + kSecret + "'";
  const Case cases[] = {
      {"PLAIN, assigned", "PLAIN", {"235 ok\r\n"}, given, "", "", true},
      {"LOGIN, assigned", "LOGIN", {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"},
       given, "", "", true},
      {"PLAIN, given twice", "PLAIN", {"235 ok\r\n"}, given + " " + given, "", "", true},
      {"XOAUTH2, at the open", "XOAUTH2", {"235 ok\r\n"}, "", given, "", true},
      {"OAUTHBEARER, host option", "OAUTHBEARER", {"235 ok\r\n"}, "", "", kSecret, true},
      {"PLAIN refused", "PLAIN", {"535 5.7.8 no\r\n"}, given, "", "", false},
      {"XOAUTH2 refused", "XOAUTH2", {"334 eyJzdGF0dXMiOiI0MDEifQ==\r\n", "535 5.7.8 no\r\n"},
       given, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer peer;
    peer.reply(SmtpStage::helo,
               "250-scripted.test\r\n250-AUTH PLAIN LOGIN XOAUTH2 OAUTHBEARER\r\n250 SIZE\r\n");
    peer.replies(SmtpStage::other, c.replies);
    host().set_option("EMAILPORT", std::to_string(peer.port()));
    host().set_option("EMAILAUTH", c.mechanism);
    if (c.host_option.empty()) {
      host().clear_option("EMAILPW");
    } else {
      host().set_option("EMAILPW", c.host_option);
    }
    left_.clear();
    kit::Outcome outcome = send(c.assign_options, c.open_options);
    EXPECT_EQ(outcome.ok(), c.delivered) << outcome.describe();
    EXPECT_TRUE(peer.wait_until_done(3000));
    // The login went out, so the secret was there to be left.
    EXPECT_NE(peer.received().find("AUTH " + std::string(c.mechanism)), std::string::npos);
    EXPECT_EQ(left_, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qor::test
