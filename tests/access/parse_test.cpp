// Option parsing through the host's token scan: one call per option, the value stored by kind,
// the token count of each call, where the statement is marked in error, the parse modes and the
// device keyword, replaced values and list elements released, and the statement syntax itself.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "access/operations.h"
#include "access/tables.h"
#include "frame/globals.h"
#include "frame/services.h"
#include "qor/statement.h"
#include "test_host.h"

namespace {

using qor::EmailBag;
using qor::kit::Statement;

// Holds what one parse needs. The host is declared before baseline because members initialise in
// order and baseline reads the host's block count before a bag exists. Options parsed one after
// another collect in the same bag until release_bag is called.
struct ParseFixture {
  qor::test::ModuleHost host;
  int64_t baseline = host->live_blocks();
  EmailBag* bag = nullptr;
  int32_t mode = 4;

  // One call of the parser at the statement's current position.
  qor::Status parse_one(Statement& statement, int32_t* count) {
    // The address of bag goes in, so the first recognised option creates the bag and later calls
    // add to it.
    return qor::yxeparse(nullptr, nullptr, nullptr, mode, statement.source(), count, &bag);
  }
  // Every option of the statement, advancing by each call's count; the first failure stops.
  qor::Status parse_all(Statement& statement) {
    // A zero count is the normal end. The limit of 50 calls keeps a parser that goes on reporting
    // tokens from hanging the test; running into it gives -1, which a caller expecting 0 sees as a
    // failure.
    for (int i = 0; i < 50; ++i) {
      int32_t count = 0;
      qor::Status status = parse_one(statement, &count);
      if (status != 0 || count == 0) return status;
      statement.advance(count);
    }
    return -1;
  }
  // The release must match how the bag was made. A mode 1 bag comes from the pool and goes back
  // through yyeclr_fbag, which wants a file holding it, hence the temporary holder. Other modes,
  // 0x11 among them, use yxehbfr. The mode must therefore not change between parsing and release.
  void release_bag() {
    if (bag == nullptr) return;
    if (mode == 1) {
      qor::EmailFile holder{};
      holder.file_bag = bag;
      qor::yyeclr_fbag(&holder);
    } else {
      qor::yxehbfr(nullptr, nullptr, bag);
    }
    // Clearing the pointer makes a second release harmless and lets the next parse on this fixture
    // begin without a bag.
    bag = nullptr;
  }
};

// Keeps "no bag was created" apart from "the bag has no such text". The bag is copied because
// message_field hands back a reference that can be assigned through, which a const bag does not
// allow. The copy is shallow, so the text read is still the one the bag holds.
std::string field_text(const EmailBag* bag, int32_t field) {
  if (bag == nullptr) return "(no bag)";
  EmailBag copy = *bag;
  const char* text = qor::message_field(copy.fields, field);
  return text == nullptr ? "(null)" : text;
}

TEST(OptionParse, OneOptionPerCall) {
  constexpr qor::Status OK = 0;
  struct Case {
    int32_t mode;
    const char* statement;
    // A refusal and an error mark are separate results: SUBJECT=() is refused with RC_BADVALUE and
    // leaves the statement unmarked, while SUBJECT= is refused and marked.
    qor::Status status;
    // Tokens used by the call, punctuation included: SUBJECT=('Monthly report') is name, equals
    // sign, parenthesis, string, parenthesis, so 5. The end of the statement counts when it is
    // read in place of a value, which is why SUBJECT= gives 3 and not 2.
    int32_t count;
    bool marked;
    int32_t field;
    // SUBJECT is stored without its quotes and with doubled quotes reduced, so 'it''s' becomes
    // it's. TO keeps its tokens as written; a list is rebuilt with a blank after each element and
    // after the closing parenthesis, so TO=() is stored as "() ". An unknown keyword such as
    // NOSUCH is refused before a bag exists, whereas a refused value leaves a bag with a null
    // text.
    const char* stored;  // the field's text afterwards; "(no bag)" when none was created
  } cases[] = {
      {4, "SUBJECT='Monthly report'", OK, 3, false, qor::FIELD_SUBJECT, "Monthly report"},
      {4, "SUBJECT=('Monthly report')", OK, 5, false, qor::FIELD_SUBJECT, "Monthly report"},
      {4, "SUBJECT='it''s'", OK, 3, false, qor::FIELD_SUBJECT, "it's"},
      {4, "Sub=x", OK, 3, false, qor::FIELD_SUBJECT, "x"},
      {4, "SUBJECT=()", qor::RC_BADVALUE, 4, false, qor::FIELD_SUBJECT, "(null)"},
      {4, "SUBJECT=('x'", qor::RC_BADVALUE, 5, false, qor::FIELD_SUBJECT, "(null)"},
      {4, "SUBJECT=", qor::RC_BADVALUE, 3, true, qor::FIELD_SUBJECT, "(null)"},
      {4, "SUBJECT 'x'", qor::RC_BADVALUE, 2, true, qor::FIELD_SUBJECT, "(null)"},
      {4, "TO='a@b.example'", OK, 3, false, qor::FIELD_TO, "'a@b.example'"},
      {4, "to=a@b.example", OK, 3, false, qor::FIELD_TO, "a@b.example"},
      {4, "TO=('a@b' \"c@d\")", OK, 6, false, qor::FIELD_TO, "('a@b' \"c@d\" ) "},
      {4, "TO=()", OK, 4, false, qor::FIELD_TO, "() "},
      {4, "TO=(x;", qor::RC_BADVALUE, 5, true, qor::FIELD_TO, "(null)"},
      {4, "CONTENT-T='text/html'", OK, 3, false, qor::FIELD_TYPE, "text/html"},
      {4, "EMAIL=SMTP", OK, 3, false, qor::FIELD_EMAILSYS, "SMTP"},
      {1, "EMAIL", OK, 1, false, qor::FIELD_EMAILSYS, "(no bag)"},
      {1, "EMAILSYS=smtp", OK, 3, false, qor::FIELD_EMAILSYS, "smtp"},
      {0x11, "EMAIL", OK, 1, false, qor::FIELD_EMAILSYS, "(no bag)"},
      {4, "OUTENCODING=UTF8", qor::RC_BADVALUE, 1, false, qor::FIELD_SUBJECT, "(null)"},
      {4, "NAME=x", qor::RC_SYNTAX, 1, true, qor::FIELD_SUBJECT, "(null)"},
      {4, "EXT=x", qor::RC_SYNTAX, 1, true, qor::FIELD_SUBJECT, "(null)"},
      {4, "NOSUCH=x", qor::RC_SYNTAX, 1, false, qor::FIELD_SUBJECT, "(no bag)"},
      {4, "=x", qor::RC_BADVALUE, 1, true, qor::FIELD_SUBJECT, "(no bag)"},
      {4, ";", OK, 0, false, qor::FIELD_SUBJECT, "(no bag)"},
      {4, "", OK, 0, false, qor::FIELD_SUBJECT, "(no bag)"},
      {2, "TO=x", qor::RC_SYNTAX, 1, false, qor::FIELD_TO, "(no bag)"},
      {4, "SUBJECT='unclosed", qor::RC_SYNTAX, 3, true, qor::FIELD_SUBJECT, "(null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    ParseFixture f;
    f.mode = c.mode;
    Statement statement{c.statement};
    // Starting at -1 shows that the parser itself writes the 0 expected for an empty statement.
    int32_t count = -1;
    EXPECT_EQ(f.parse_one(statement, &count), c.status);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(statement.in_error(), c.marked);
    EXPECT_EQ(field_text(f.bag, c.field), c.stored);
    // The parser has to end its token scan on the refusal paths as well as on success.
    EXPECT_EQ(statement.open_scans(), 0);
    if (f.bag != nullptr) {
      // The expected keep flag depends on bit 0x10 of the mode alone: 4 & 0x10 is 0, so a bag made
      // in mode 4 has keep clear.
      EXPECT_EQ(f.bag->keep, (c.mode & 0x10) ? 1 : 0);
    }
    f.release_bag();
    // Checked for refused rows too, so a bag or text allocated before the refusal must still be
    // reachable from the bag and released with it.
    EXPECT_EQ(f.host->live_blocks(), f.baseline);
  }
}

// These options store numbers in the bag instead of texts. In each row the value token has been
// read before it is judged, so the count is 3 for accepted and refused values alike.
TEST(OptionParse, NumbersFormatsAndFlags) {
  struct Case {
    const char* statement;
    qor::Status status;
    bool marked;
    // RECFM goes by the first letter in either case, so V, d and Dx all give 32, but a quoted 'V'
    // is refused. FLAGS is case sensitive and read letter by letter: in LX the L has already set 1
    // when the X is refused, and that 1 stays in the bag.
    int32_t recfm, lrecl, flags;
  } cases[] = {
      {"RECFM=V", 0, false, 32, 0, 0},
      {"recfm=d", 0, false, 32, 0, 0},
      {"RECFM=Dx", 0, false, 32, 0, 0},
      {"RECFM=F", qor::RC_BADVALUE, true, 0, 0, 0},
      {"RECFM='V'", qor::RC_BADVALUE, true, 0, 0, 0},
      {"LRECL=80", 0, false, 0, 80, 0},
      {"LRECL=X", qor::RC_BADVALUE, true, 0, 0, 0},
      {"LRECL='80'", qor::RC_BADVALUE, true, 0, 0, 0},
      {"FLAGS=LL", 0, false, 0, 0, 1},
      {"FLAGS=LX", qor::RC_BADVALUE, true, 0, 0, 1},
      {"FLAGS=l", qor::RC_BADVALUE, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    ParseFixture f;
    Statement statement{c.statement};
    int32_t count = 0;
    EXPECT_EQ(f.parse_one(statement, &count), c.status);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(statement.in_error(), c.marked);
    // Even a refused value leaves a bag, because the keyword was recognised first. The assertion
    // stops the test before the reads below would go through a null pointer.
    ASSERT_NE(f.bag, nullptr);
    EXPECT_EQ(f.bag->recfm, c.recfm);
    EXPECT_EQ(f.bag->lrecl, c.lrecl);
    EXPECT_EQ(f.bag->flags, c.flags);
    f.release_bag();
  }
}

TEST(OptionParse, EncodingNamesThroughTheHost) {
  ParseFixture f;
  struct Case {
    const char* statement;
    qor::Status status;
  } cases[] = {{"ENCODING='latin1'", 0}, {"ENCODING=utf-8", 0}, {"ENCODING=nosuch", qor::RC_BADVALUE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    Statement statement{c.statement};
    int32_t count = 0;
    EXPECT_EQ(f.parse_one(statement, &count), c.status);
    // Tests for nonzero only, so the rows do not depend on which number the host gives an encoding
    // name.
    EXPECT_EQ(f.bag->encoding != 0, c.status == 0);
    EXPECT_EQ(statement.in_error(), c.status != 0);
    // The fixture is shared by the rows. Without this release the encoding stored for utf-8 would
    // still be in the bag when nosuch is refused, and could make its check fail.
    f.release_bag();
  }
}

// Every refusal names the option and the value it was given, as the user wrote it, so the
// message says which option of a long statement is wrong.
TEST(OptionParse, RefusalsNameTheOptionAndTheValue) {
  // Longer than the 64 characters of a value that an insert shows, so the last row expects 64 of
  // the 100 letters followed by three dots.
  const std::string long_value(100, 'z');
  struct Case {
    std::string statement;
    qor::Status status;
    // A recognised option appears under its full table keyword, so enc=klingon becomes
    // ENCODING=klingon. An unknown one appears as typed. The value keeps its quotes, and for a
    // list with too many elements the first is shown.
    std::string insert;
  } cases[] = {
      {"lrecl=abc", qor::RC_BADVALUE, "LRECL=abc"},
      {"LRECL='80'", qor::RC_BADVALUE, "LRECL='80'"},
      {"flags=X", qor::RC_BADVALUE, "FLAGS=X"},
      {"recfm=F", qor::RC_BADVALUE, "RECFM=F"},
      {"enc=klingon", qor::RC_BADVALUE, "ENCODING=klingon"},
      {"nosuch=1", qor::RC_SYNTAX, "nosuch"},
      {"NAME=x", qor::RC_SYNTAX, "NAME"},
      {"OUTENCODING=UTF8", qor::RC_BADVALUE, "OUTENCODING"},
      {"SUBJECT=", qor::RC_BADVALUE, "SUBJECT="},
      {"SUBJECT 'x'", qor::RC_BADVALUE, "SUBJECT"},
      {"SUBJECT=('x' 'y')", qor::RC_BADVALUE, "SUBJECT='x'"},
      {"=x", qor::RC_BADVALUE, "="},
      {"LRECL=" + long_value, qor::RC_BADVALUE, "LRECL=" + std::string(64, 'z') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    ParseFixture f;
    f.host->set_inserts({});
    Statement statement{c.statement};
    int32_t count = 0;
    EXPECT_EQ(f.parse_one(statement, &count), c.status);
    // Exactly one insert per refusal; the assertion also guards the index on the next line.
    ASSERT_EQ(f.host->inserts().size(), 1u);
    EXPECT_EQ(f.host->inserts()[0], c.insert);
    f.release_bag();
  }
}

TEST(OptionParse, WholeStatementAndReplacedValues) {
  ParseFixture f;
  // Four options of three tokens each. The fifth call finds the semicolon and reports a count of
  // 0, so parse_all stops without advancing past it.
  Statement statement{"TO='a@b.example' SUBJECT='Hi there' EMAILSYS=SMTP SUBJECT=later ;"};
  EXPECT_EQ(f.parse_all(statement), 0);
  EXPECT_EQ(statement.remaining(), 1u);  // the ";" that ended it
  EXPECT_EQ(field_text(f.bag, qor::FIELD_TO), "'a@b.example'");
  EXPECT_EQ(field_text(f.bag, qor::FIELD_SUBJECT), "later");
  EXPECT_EQ(field_text(f.bag, qor::FIELD_EMAILSYS), "SMTP");
  EXPECT_EQ(f.host->live_blocks(), f.baseline + 4);  // the bag and three texts: "Hi there" went
  f.release_bag();
  EXPECT_EQ(f.host->live_blocks(), f.baseline);
}

TEST(OptionParse, OpenOptionsComeFromThePool) {
  ParseFixture f;
  // Set before the first parse, because the mode decides where the bag is allocated and, in
  // release_bag, how it is given back.
  f.mode = 1;
  Statement statement{"EMAIL TO=(x y) SUBJECT=s"};
  EXPECT_EQ(f.parse_all(statement), 0);
  EXPECT_EQ(field_text(f.bag, qor::FIELD_TO), "(x y ) ");
  // The bag, the TO text and the SUBJECT text. EMAIL without a value uses one token and stores
  // nothing.
  EXPECT_EQ(f.host->pool().live_blocks, 3);
  f.release_bag();
  EXPECT_EQ(f.host->live_blocks(), f.baseline);
}

TEST(OptionParse, AttachmentValueGoesToItsHandler) {
  ParseFixture f;
  Statement good{"ATTACH='/tmp/report.txt'"};
  int32_t count = 0;
  ASSERT_EQ(f.parse_one(good, &count), 0);
  EXPECT_EQ(count, 3);
  ASSERT_NE(f.bag->attachments, nullptr);
  // Compared by its stored length, so the check does not rely on a terminator after the file name.
  EXPECT_EQ(std::string(f.bag->attachments->file, static_cast<size_t>(f.bag->attachments->file_len)),
            "/tmp/report.txt");
  // A refused value: the statement's error word is 1, the count 0, the host has the keyword as
  // the insert, and the text stays stored.
  Statement bad{"ATTACH=(x)"};
  EXPECT_EQ(f.parse_one(bad, &count), qor::RC_BADVALUE);
  // count still held 3 from the accepted statement, so this 0 was written by the refusing call.
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(bad.in_error());
  // One insert in total, which also shows that the accepted statement left none behind.
  ASSERT_EQ(f.host->inserts().size(), 1u);
  EXPECT_EQ(f.host->inserts()[0], "ATTACH");
  EXPECT_EQ(field_text(f.bag, qor::FIELD_ATTACH), "(x ) ");
  f.release_bag();
  EXPECT_EQ(f.host->live_blocks(), f.baseline);
}

TEST(OptionParse, NullTokenSourceTouchesNothing) {
  ParseFixture f;
  // An arbitrary value that must survive: with no token source the call returns 0 and writes
  // neither the count nor the bag.
  int32_t count = 77;
  EXPECT_EQ(qor::yxeparse(nullptr, nullptr, nullptr, 4, nullptr, &count, &f.bag), 0);
  EXPECT_EQ(count, 77);
  EXPECT_EQ(f.bag, nullptr);
  EXPECT_EQ(qor::yxehbfr(nullptr, nullptr, nullptr), 0);
}

TEST(StatementSyntax, TokenClassesAndTheEndOfTheStatement) {
  qor::test::ModuleHost host;
  Statement statement{"TO=('a b' \"x\"\"y\") LRECL=80 CONTENT-TYPE=text/plain a@b.example;"};
  struct Expected {
    int16_t token_class;
    const char* text;
  } expected[] = {
      {qor::TOKEN_NAME, "TO"},           {qor::TOKEN_PUNCT, "="},
      {qor::TOKEN_PUNCT, "("},           {qor::TOKEN_STRING, "'a b'"},
      {qor::TOKEN_STRING, "\"x\"\"y\""}, {qor::TOKEN_PUNCT, ")"},
      {qor::TOKEN_NAME, "LRECL"},        {qor::TOKEN_PUNCT, "="},
      {qor::TOKEN_NUMBER, "80"},         {qor::TOKEN_NAME, "CONTENT-TYPE"},
      {qor::TOKEN_PUNCT, "="},           {qor::TOKEN_NAME, "text/plain"},
      {qor::TOKEN_NAME, "a@b.example"},  {qor::TOKEN_PUNCT, ";"},
      {qor::TOKEN_PUNCT, ";"},           {qor::TOKEN_PUNCT, ";"},  // past the end
  };
  void* scan = nullptr;
  ASSERT_EQ(qor::host::yxatoki(statement.source(), &scan), 0);
  // The last two rows read beyond the real semicolon. The scan goes on returning a semicolon there
  // instead of failing, so a parser looking for a missing value still receives a token.
  for (const Expected& e : expected) {
    qor::HostToken token{};
    ASSERT_EQ(qor::host::yxatok(scan, &token), 0);
    EXPECT_EQ(token.token_class, e.token_class) << e.text;
    EXPECT_EQ(std::string(token.text, static_cast<size_t>(token.length)), e.text);
    EXPECT_EQ(token.statement->error_word, 0);
  }
  EXPECT_EQ(qor::host::yxatokt(scan), 0);
  // A new scan starts where the statement was advanced to.
  statement.advance(6);
  // The first scan read to the end without moving the statement. Advancing by 6 passes TO, the
  // equals sign, both parentheses and the two strings, so this scan begins at LRECL.
  ASSERT_EQ(qor::host::yxatoki(statement.source(), &scan), 0);
  qor::HostToken token{};
  ASSERT_EQ(qor::host::yxatok(scan, &token), 0);
  EXPECT_EQ(std::string(token.text, static_cast<size_t>(token.length)), "LRECL");
  EXPECT_EQ(qor::host::yxatokt(scan), 0);
  EXPECT_EQ(statement.open_scans(), 0);
}

}  // namespace
