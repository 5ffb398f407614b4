// qormail's reading of its input: which records send (the same answer as the module's own
// directive lookup gives), records checked and converted into the session encoding (nothing
// altered, nothing replaced), and text escaped for the terminal.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/tables.h"
#include "command_line.h"
#include "directive_lookup.h"
#include "input_encoding.h"
#include "option_text.h"
#include "terminal_text.h"
#include "test_host.h"

namespace {

// The module's answer: a record sends when, after spaces, "!EM_" and a name without spaces up
// to "!" finds the SEND row first in its table.
bool module_sends(const std::string& record) {
  size_t start = record.find_first_not_of(' ');
  if (start == std::string::npos) return false;
  std::string name = record.substr(start);
  if (name.size() < 4 || name[0] != '!' || (name[1] | 0x20) != 'e' || (name[2] | 0x20) != 'm' ||
      name[3] != '_') {
    return false;
  }
  for (size_t i = 4; i < name.size(); ++i) {
    if (name[i] == ' ') return false;
    if (name[i] != '!') continue;
    const qor::KeywordRow* row = qor::yyechkcmd(name.c_str(), static_cast<int32_t>(i));
    return row != nullptr && row->kind == qor::KIND_ACTION && row->field == qor::ACTION_SEND;
  }
  return false;
}

// A value as the shell hands it becomes one value of the statement: quoted again unless it is
// a plain word, a list, or one quoted string already.
TEST(AssignmentOption, ValuesStayOneValue) {
  const struct {
    const char* option;
    const char* statement;
  } cases[] = {
      {"to=a@b.example", "to=a@b.example"},
      {"subject=Nightly report", "subject='Nightly report'"},
      {"subject=it's", "subject='it''s'"},
      {"to=('a@x' 'b@y')", "to=('a@x' 'b@y')"},
      {"to='a@x'", "to='a@x'"},
      {"to='it''s@x'", "to='it''s@x'"},
      {"to=\"x@y\"", "to=\"x@y\""},
      {"to=\"Doe, John\" <jd@example.com>", "to='\"Doe, John\" <jd@example.com>'"},
      {"from='Pat' <p@x>", "from='''Pat'' <p@x>'"},
      {"subject='unclosed", "subject='''unclosed'"},
      {"subject=", "subject=''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    EXPECT_EQ(qormail::statement_option(c.option), c.statement);
  }
}

TEST(SendDirective, SameAnswerAsTheModule) {
  qor::test::ModuleHost host;
  const struct {
    const char* record;
    bool sends;
  } cases[] = {
      {"!EM_SEND!", true},       {"!em_send!", true},        {"!Em_S!", true},
      {"   !eM_sE!", true},      {"!EM_SEN!trailing", true}, {"!EM_SENDER!x@y", false},
      {"!EM_SENDE!x", false},    {"!EM_!", false},           {"!EM_SEND", false},
      {"!EM_ SEND!", false},     {"!EM_SE ND!", false},      {"\t!EM_SEND!", false},
      {"!EX_SEND!", false},      {"!EM-SEND!", false},       {"x !EM_SEND!", false},
      {"!EM_SENDX!", false},     {"!EM_NEWMSG!", false},     {"!EM_ABORT!", false},
      {"", false},               {"    ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(qormail::is_send_directive(c.record), c.sends);
    EXPECT_EQ(module_sends(c.record), c.sends);
  }
}

TEST(InputEncoding, RecordsReachTheSessionEncodingUnaltered) {
  struct Case {
    const char* from;  // nullptr: the session's own
    std::string record;
    bool accepted;
    std::string result;
  } cases[] = {
      {nullptr, "plain ASCII, long enough for a step of eight", true, "plain ASCII, long enough for a step of eight"},
      {nullptr, "caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80"},
      {nullptr, std::string("nul\0inside", 10), true, std::string("nul\0inside", 10)},
      {nullptr, "caf\xE9", false, ""},                      // Latin-1 in a UTF-8 session
      {nullptr, "abcdefgh\xC3", false, ""},                 // cut sequence at the end
      {nullptr, "\xC0\xAF overlong", false, ""},
      {nullptr, "\xED\xA0\x80 surrogate", false, ""},
      {nullptr, "\xF4\x90\x80\x80 past the last code point", false, ""},
      {"ISO-8859-1", "caf\xE9", true, "caf\xC3\xA9"},
      {"latin1", "", true, ""},
      {"WINDOWS-1252", "\x80 euro", true, "\xE2\x82\xAC euro"},
      {"WINDOWS-1252", "\x81 undefined", false, ""},
      {"UTF-8", "caf\xE9", false, ""},
      {"ISO-2022-JP", "\x1B$BF|K\\\x1B(B", true, "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"UTF-16LE", std::string("a\0", 2), true, "a"},
      {"UTF-16LE", std::string("a", 1), false, ""},         // half a character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from ? c.from : "(session)") + ": " + c.record);
    qormail::InputEncoding encoding(c.from ? std::optional<std::string>(c.from) : std::nullopt,
                                    "UTF-8");
    std::optional<std::string_view> got = encoding.accept(c.record);
    ASSERT_EQ(got.has_value(), c.accepted);
    if (got) {
      EXPECT_EQ(std::string(*got), c.result);
    }
  }
  // A session in Latin-1: a character it cannot hold is refused, not replaced.
  qormail::InputEncoding to_latin1(std::string("UTF-8"), "ISO-8859-1");
  EXPECT_EQ(std::string(*to_latin1.accept("caf\xC3\xA9")), "caf\xE9");
  EXPECT_FALSE(to_latin1.accept("\xE6\x97\xA5").has_value());
  qormail::InputEncoding latin1_session(std::nullopt, "ISO-8859-1");
  EXPECT_EQ(std::string(*latin1_session.accept("caf\xE9")), "caf\xE9");
  EXPECT_THROW(qormail::InputEncoding(std::string("no-such-encoding"), "UTF-8"),
               std::invalid_argument);
  // qormail splits its input into lines at the byte LF: an encoding whose line feed is another
  // byte sequence is refused at the start (the command checks), not record by record.
  for (const char* wide : {"UTF-16", "UTF-16LE", "UTF-32BE", "IBM037"}) {
    EXPECT_FALSE(qormail::lines_end_in_lf(wide)) << wide;
  }
  for (const char* narrow : {"ISO-2022-JP", "SHIFT_JIS", "WINDOWS-1252", "UTF-8", "latin1"}) {
    EXPECT_TRUE(qormail::lines_end_in_lf(narrow)) << narrow;
  }
  // A long record grows the conversion buffer.
  qormail::InputEncoding wide(std::string("ISO-8859-1"), "UTF-8");
  std::string long_record(100000, '\xE9');
  EXPECT_EQ(wide.accept(long_record)->size(), 200000u);
}

// Option values are message text too: checked against the session encoding, never converted;
// file names, programs and the password are bytes and pass.
TEST(OptionText, ValuesMustBeValidInTheSessionEncoding) {
  struct Case {
    std::vector<std::string> options;
    const char* session;
    std::optional<std::string> refused;
  } cases[] = {
      {{"to=a@x.example", "subject=Gr\xC3\xBC\xC3\x9F"}, "UTF-8", std::nullopt},
      {{"to=a@x.example", "subject=Gr\xFC\xDF"}, "UTF-8", "subject=Gr\xFC\xDF"},
      {{"TO='\"M\xFCller\" <m@x.example>'"}, "UTF-8", "TO='\"M\xFCller\" <m@x.example>'"},
      {{"subj=caf\xE9"}, "UTF-8", "subj=caf\xE9"},
      {{"attach=/tmp/caf\xE9.txt", "emailsys=/opt/m\xE9", "EMAILPW=p\xE9", "att=\xE9"}, "UTF-8",
       std::nullopt},
      {{"subject=caf\xE9"}, "ISO-8859-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.back());
    EXPECT_EQ(qormail::option_not_in_session_encoding(c.options, c.session), c.refused);
  }
}

TEST(TerminalText, ControlCharactersAreShownEscaped) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"550 no such user", "550 no such user"},
      {"tab\tkept", "tab\tkept"},
      {"\x1B]0;owned\x07\x1B[2J", "\\x1B]0;owned\\x07\\x1B[2J"},
      {"line\r\nBcc: x", "line\\x0D\\x0ABcc: x"},
      {std::string("nul\0del\x7F", 8), "nul\\x00del\\x7F"},
      {"M\xC3\xBCller \xE6\x97\xA5", "M\xC3\xBCller \xE6\x97\xA5"},
      {"c1 \xC2\x9B" "31m", "c1 \\xC2\\x9B31m"},           // CSI as a UTF-8 character
      {"raw \x9B" "2J", "raw \\x9B2J"},                    // CSI as a lone byte
      {"cut \xE6\x97", "cut \\xE6\\x97"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(qormail::terminal_text(c.text), c.shown);
  }
}

}  // namespace
