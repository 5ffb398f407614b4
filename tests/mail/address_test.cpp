// Address lists: tokens and addresses of the lists users write (quoted items, parentheses,
// display names, empty items), the failures (unbalanced brackets, an unclosed quote, a token of
// 256 bytes or more) with the token handed over for the message, and the default identity.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/status.h"
#include "mail/vxemail.h"
#include "qor/clock.h"
#include "test_host.h"

namespace {

using qor::test::ModuleHost;

// Scans the whole text with one of the two scanners; each result is "token" or "!STATUS".
template <typename Scan>
std::vector<std::string> scan_all(const std::string& input, Scan scan) {
  std::vector<char> text(input.begin(), input.end());
  text.push_back(0);
  char* cursor = text.data();
  int32_t remaining = static_cast<int32_t>(input.size());
  std::vector<std::string> out;
  for (int i = 0; i < 20; ++i) {
    char token[qor::ADDRESS_TOKEN_SIZE + 8];
    std::memset(token, '#', sizeof token);
    int32_t length = -1;
    qor::Status rc = scan(&cursor, &remaining, token, &length);
    EXPECT_EQ(token[qor::ADDRESS_TOKEN_SIZE], '#') << "wrote past the token buffer";
    EXPECT_GE(remaining, 0);
    EXPECT_LE(cursor + remaining, text.data() + input.size());
    if (rc == qor::RC_ENDLIST) {
      out.push_back("!END");
      break;
    }
    if (rc != 0) {
      out.push_back(rc == qor::RC_BADADDR ? "!BADADDR" : rc == qor::RC_TOOLONG ? "!TOOLONG" : "!?");
      break;
    }
    out.emplace_back(token, static_cast<size_t>(length));
  }
  return out;
}

struct ListCase {
  const char* text;
  std::vector<std::string> tokens;
  std::vector<std::string> addresses;
};

TEST(AddressScan, TokensAndAddressesOfLists) {
  ModuleHost host;
  const std::vector<ListCase> cases = {
      {"('alpha' \"beta\")", {"alpha", "beta", "!END"}, {"alpha", "beta", "!END"}},
      {"'Display Name <dname>' 'beta'",
       {"Display Name <dname>", "beta", "!END"},
       {"dname", "beta", "!END"}},
      {"Display Name <dname>", {"Display Name <dname>", "!END"}, {"dname", "!END"}},
      {"(alpha beta)", {"alpha beta", "!END"}, {"alpha beta", "!END"}},
      {"", {"!END"}, {"!END"}},
      {"     ", {"!END"}, {"!END"}},
      {"()", {"!END"}, {"!END"}},
      {"(   )  ", {"!END"}, {"!END"}},
      {"('' 'alpha')", {"alpha", "!END"}, {"alpha", "!END"}},
      {"'  lead  ' 'x'", {"  lead", "x", "!END"}, {"  lead", "x", "!END"}},
      // Inside quotes the quote character doubled stands for one; the other one is plain.
      {"'it''s'", {"it's", "!END"}, {"it's", "!END"}},
      {"('o''brien@b.example' 'x@y')", {"o'brien@b.example", "x@y", "!END"},
       {"o'brien@b.example", "x@y", "!END"}},
      {"'O''Brien <o''brien@b>' 'c'", {"O'Brien <o'brien@b>", "c", "!END"},
       {"o'brien@b", "c", "!END"}},
      {"\"say \"\"hi\"\"\" 'x'", {"say \"hi\"", "x", "!END"}, {"say \"hi\"", "x", "!END"}},
      {"\"o''b\"", {"o''b", "!END"}, {"o''b", "!END"}},
      {"'''' 'a'''", {"'", "a'", "!END"}, {"'", "a'", "!END"}},
      {"'a '' ' 'b'", {"a '", "b", "!END"}, {"a '", "b", "!END"}},
      {"'' '' 'a'", {"a", "!END"}, {"a", "!END"}},
      {"'a''", {"!BADADDR"}, {"!BADADDR"}},
      {"o''brien@b", {"o''brien@b", "!END"}, {"o''brien@b", "!END"}},
      {"'say \"hi\"' ", {"say \"hi\"", "!END"}, {"say \"hi\"", "!END"}},
      {"'a' rest of it 'b'", {"a", "rest of it 'b'", "!END"}, {"a", "rest of it 'b'", "!END"}},
      {"'a' '' '  ' ", {"a", "!END"}, {"a", "!END"}},
      {"'x <a@b> y' '<c@d>'", {"x <a@b> y", "<c@d>", "!END"}, {"a@b", "c@d", "!END"}},
      {"'Name <a@b' 'c'", {"Name <a@b", "c", "!END"}, {"!BADADDR"}},
      {"'x> <y' 'c'", {"x> <y", "c", "!END"}, {"!BADADDR"}},
      {"a@b>", {"a@b>", "!END"}, {"!BADADDR"}},
      // A double-quoted display name followed by an address in brackets is one item, quotes
      // and escapes kept; brackets inside the name are not the address's.
      {"\"Doe, John\" <jd@x.example>", {"\"Doe, John\" <jd@x.example>", "!END"},
       {"jd@x.example", "!END"}},
      {"\"John \\\"JD\\\" Doe\" <x@y> \"b\"",
       {"\"John \\\"JD\\\" Doe\" <x@y>", "b", "!END"}, {"x@y", "b", "!END"}},
      {"(\"a <b> c\"   <x@y> 'z')", {"\"a <b> c\"   <x@y>", "z", "!END"}, {"x@y", "z", "!END"}},
      {"\"Doe\" junk <a@b>", {"Doe", "junk <a@b>", "!END"}, {"Doe", "a@b", "!END"}},
      {"\"Display Name <dname>\" \"beta\"", {"Display Name <dname>", "beta", "!END"},
       {"dname", "beta", "!END"}},
      {"\"open <x@y>", {"!BADADDR"}, {"!BADADDR"}},
      // A quoted item whose closing quote is missing makes the list unusable.
      {"'alpha' 'beta", {"alpha", "!BADADDR"}, {"alpha", "!BADADDR"}},
      {"('alpha' 'beta)", {"alpha", "!BADADDR"}, {"alpha", "!BADADDR"}},
      {"'", {"!BADADDR"}, {"!BADADDR"}},
  };
  for (const ListCase& c : cases) {
    EXPECT_EQ(scan_all(c.text, qor::vxe_get_token), c.tokens) << "tokens of [" << c.text << "]";
    EXPECT_EQ(scan_all(c.text, qor::vxe_get_address), c.addresses)
        << "addresses of [" << c.text << "]";
  }
}

TEST(AddressScan, TokensOf256BytesAreTooLong) {
  ModuleHost host;
  const std::string x255(255, 'x'), x256(256, 'y'), x300(300, 'z');
  EXPECT_EQ(scan_all("'" + x255 + "' 'b'", qor::vxe_get_token),
            (std::vector<std::string>{x255, "b", "!END"}));
  EXPECT_EQ(scan_all(x255, qor::vxe_get_token), (std::vector<std::string>{x255, "!END"}));
  EXPECT_EQ(scan_all("'" + x256 + "'", qor::vxe_get_token), (std::vector<std::string>{"!TOOLONG"}));
  EXPECT_EQ(scan_all(x256, qor::vxe_get_token), (std::vector<std::string>{"!TOOLONG"}));
  // The limit counts the token's bytes, a doubled quote as one of them.
  const std::string q254(254, 'q'), q255(255, 'q');
  EXPECT_EQ(scan_all("'" + q254 + "''' 'b'", qor::vxe_get_token),
            (std::vector<std::string>{q254 + "'", "b", "!END"}));
  EXPECT_EQ(scan_all("'" + q255 + "''' 'b'", qor::vxe_get_token),
            (std::vector<std::string>{"!TOOLONG"}));

  // The first 256 bytes come back, the count goes on after them; an address names the token in
  // the message and leaves the caller's count alone.
  std::string input = "'" + x300 + "' 'b'";
  std::vector<char> text(input.begin(), input.end());
  text.push_back(0);
  char* cursor = text.data();
  int32_t remaining = static_cast<int32_t>(input.size());
  char token[qor::ADDRESS_TOKEN_SIZE];
  int32_t length = 0;
  ASSERT_EQ(qor::vxe_get_token(&cursor, &remaining, token, &length), qor::RC_TOOLONG);
  EXPECT_EQ(std::string(token, static_cast<size_t>(length)), x300.substr(0, 256));
  EXPECT_EQ(remaining, static_cast<int32_t>(input.size()) - 257);

  text.assign(input.begin(), input.end());
  text.push_back(0);
  cursor = text.data();
  remaining = static_cast<int32_t>(input.size());
  ASSERT_EQ(qor::vxe_get_address(&cursor, &remaining, token, &length), qor::RC_TOOLONG);
  EXPECT_EQ(cursor, text.data());
  EXPECT_EQ(remaining, static_cast<int32_t>(input.size()));
  EXPECT_EQ(host->inserts(), (std::vector<std::string>{x300.substr(0, 256)}));
}

TEST(AddressScan, BadAddressNamesTheTokenAndKeepsTheCount) {
  ModuleHost host;
  std::string input = "'Name <a@b' 'c'";
  std::vector<char> text(input.begin(), input.end());
  text.push_back(0);
  char* cursor = text.data();
  int32_t remaining = static_cast<int32_t>(input.size());
  char address[qor::ADDRESS_TOKEN_SIZE];
  int32_t length = 0;
  EXPECT_EQ(qor::vxe_get_address(&cursor, &remaining, address, &length), qor::RC_BADADDR);
  EXPECT_EQ(cursor, text.data());
  EXPECT_EQ(remaining, static_cast<int32_t>(input.size()));
  EXPECT_EQ(host->inserts(), (std::vector<std::string>{"Name <a@b"}));
}

TEST(AddressScan, ScanEditsTheListInPlace) {
  ModuleHost host;
  char text[] = "( 'a'  'b' )   ";
  char* cursor = text;
  int32_t remaining = static_cast<int32_t>(std::strlen(text));
  char token[qor::ADDRESS_TOKEN_SIZE];
  int32_t length = 0;
  ASSERT_EQ(qor::vxe_get_token(&cursor, &remaining, token, &length), 0);
  EXPECT_STREQ(text, " 'a'  'b'");

  // A doubled quote is read, not rewritten: a second scan of the same list (the headers after
  // the recipients) finds the same tokens.
  char list[] = "('o''brien@b' 'c')";
  EXPECT_EQ(scan_all(list, qor::vxe_get_token),
            (std::vector<std::string>{"o'brien@b", "c", "!END"}));
  cursor = list;
  remaining = static_cast<int32_t>(std::strlen(list));
  ASSERT_EQ(qor::vxe_get_token(&cursor, &remaining, token, &length), 0);
  EXPECT_STREQ(list, "'o''brien@b' 'c'");
  EXPECT_EQ(scan_all(list, qor::vxe_get_token),
            (std::vector<std::string>{"o'brien@b", "c", "!END"}));
}

int32_t failing_wzosinf(qor::OsInfo*) { return static_cast<int32_t>(0x800008FDu); }

TEST(AddressScan, UserNameAtDomain) {
  ModuleHost host;
  qor::kit::set_fixed_user(host.host(), "jdoe");
  char out[32];
  std::memset(out, '#', sizeof out);
  int32_t length = 4 + 1 + 11;  // exactly jdoe@example.org
  ASSERT_EQ(qor::vxe_get_username("example.org", out, &length), 0);
  EXPECT_EQ(std::string(out, static_cast<size_t>(length)), "jdoe@example.org");
  EXPECT_EQ(out[16], '#');

  length = 15;
  EXPECT_EQ(qor::vxe_get_username("example.org", out, &length), qor::RC_EMAILSYS);
  qor::kit::set_fixed_user(host.host(), "");
  length = 32;
  EXPECT_EQ(qor::vxe_get_username("example.org", out, &length), qor::RC_NOUSER);
  host->set_service_fn(0, 313, &failing_wzosinf);
  EXPECT_EQ(qor::vxe_get_username("example.org", out, &length), failing_wzosinf(nullptr));
}

}  // namespace
