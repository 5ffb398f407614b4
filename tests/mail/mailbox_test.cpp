// The forms of one address: which texts are a mailbox (local@domain) for MAIL FROM and RCPT TO,
// and which are a domain name or address literal for a greeting.
#include <string>

#include <gtest/gtest.h>

#include "mail/vxemail.h"

namespace qor::test {
namespace {

// Lengths are passed explicitly, so each verdict covers exactly the bytes of the row. Most refused
// rows differ from an accepted form in one detail, which keeps a failure easy to place.
TEST(Mailbox, FormsThatAreAndAreNotAMailbox) {
  struct Case {
    std::string text;
    bool valid;
  };
  // A local part may hold 64 bytes and no more, hence the pair of 64 and 65. The row with NOTIFY
  // matters because text after a space would be read as a parameter of the RCPT TO command.
  const Case cases[] = {
      {"a@b.example", true},
      {"first.last+tag@sub.b-c.example", true},
      {"!#$%&'*+-/=?^_`{|}~@x.example", true},
      {"\"john doe\"@x.example", true},
      {"\"a\\\"b@c\"@x.example", true},
      {"user@[192.0.2.1]", true},
      {"user@[IPv6:2001:db8::1]", true},
      {"user@localhost", true},
      {"m\xc3\xbcller@b\xc3\xbc" "cher.example", true},  // left to the server to take or not
      {std::string(64, 'l') + "@x.example", true},
      {std::string(65, 'l') + "@x.example", false},
      {"a@b.example NOTIFY=NEVER", false},
      {"a@b, evil@x", false},
      {"<a@b", false},
      {"a@b>", false},
      {"@evil.example:a@b", false},
      {"a b@x.example", false},
      {"a@b..example", false},
      {".a@x.example", false},
      {"a.@x.example", false},
      {"a..b@x.example", false},
      {"a@-b.example", false},
      {"a@b-.example", false},
      {"a@b_c.example", false},
      {"a@", false},
      {"@x.example", false},
      {"ab", false},
      {"a@[300.1.1.1]", false},
      {"a@[1.2.3]", false},
      {"a@[IPv6:zz::1]", false},
      {"\"unterminated@x.example", false},
      {"a\"b@x.example", false},
      {"a(comment)@x.example", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vxe_valid_mailbox(c.text.data(), static_cast<int32_t>(c.text.size())), c.valid)
        << c.text;
  }
}

TEST(Mailbox, DomainsAndAddressLiterals) {
  struct Case {
    const char* text;
    bool valid;
  };
  // A single label such as "vm" passes, and so does a literal with a tag other than IPv6. The
  // trailing CR LF must be refused, since it would end the greeting line early.
  const Case cases[] = {
      {"client.qormail.test", true}, {"vm", true},          {"[127.0.0.1]", true},
      {"[IPv6:::1]", true},          {"[x-tag:abc]", true}, {"two words", false},
      {"a.example.", false},         {"", false},           {"[]", false},
      {"[127.0.0.1", false},         {"x.example\r\n", false},
  };
  for (const Case& c : cases) {
    // The length stops at the first NUL, so the empty row is tested with a count of 0.
    EXPECT_EQ(vxe_valid_domain(c.text, static_cast<int32_t>(std::char_traits<char>::length(c.text))),
              c.valid)
        << c.text;
  }
}

}  // namespace
}  // namespace qor::test
