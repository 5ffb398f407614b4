// Messages delivered to a real SMTP server (aiosmtpd on loopback) through an EMAIL reference,
// read back with Python's email package and compared with what was written: the envelope, the
// header lines and the body in each mode.
#include <algorithm>
#include <string>
#include <vector>

#include "real_server_fixture.h"

namespace qor::test {
namespace {

TEST_F(RealServer, EnvelopeAndHeaderLines) {
  CapturedMessage m = deliver(
      "TO=('Ann Smith <ann@example.org>' 'bob@example.org') CC='Cy <cy@example.org>' "
      "FROM='Boss <boss@example.org>' REPLYTO='desk@example.org' SUBJECT='Quarterly report'",
      {"Hello Ann,", "", "the numbers."});
  EXPECT_EQ(m.mail_from, "boss@example.org");
  EXPECT_EQ(m.rcpt_tos, (std::vector<std::string>{"ann@example.org", "bob@example.org", "cy@example.org"}));
  EXPECT_EQ(m.fact("header.From"), "Boss <boss@example.org>");
  EXPECT_EQ(m.fact("header.Sender"), "jdoe@" + local_host_name());
  EXPECT_EQ(m.fact("header.Reply-To"), "desk@example.org");
  EXPECT_EQ(m.fact("header.To"), "Ann Smith <ann@example.org>, bob@example.org");
  EXPECT_EQ(m.fact("header.Cc"), "Cy <cy@example.org>");
  EXPECT_EQ(m.fact("header.Subject"), "Quarterly report");
  EXPECT_EQ(m.fact("raw.Date"), "07 Mar 2011 14:03:09 -0500");
  EXPECT_EQ(m.fact("header.MIME-Version"), "1.0");
  EXPECT_EQ(m.fact("part.0.type"), "text/plain");
  EXPECT_EQ(m.fact("part.0.charset"), "utf-8");
  EXPECT_EQ(m.fact("part.0.cte"), "7bit");
  EXPECT_EQ(unix_lines(m.fact("part.0.payload")), "Hello Ann,\n\nthe numbers.\n");
}

// An apostrophe is part of an address (o'brien): written in an option with the quote doubled,
// or unquoted in a directive, each address stays one recipient and one header entry.
TEST_F(RealServer, ApostrophesStayInsideTheirAddress) {
  CapturedMessage m = deliver(
      "TO=('o''brien@example.org' 'Pat O''Neil <pat@example.org>') CC='d''arcy@example.org' "
      "FROM='O''Hara <o''hara@example.org>' REPLYTO='o''reilly@example.org'",
      {"x"});
  EXPECT_EQ(m.mail_from, "o'hara@example.org");
  EXPECT_EQ(m.rcpt_tos, (std::vector<std::string>{"o'brien@example.org", "pat@example.org",
                                                  "d'arcy@example.org"}));
  EXPECT_EQ(m.fact("header.To"), "o'brien@example.org, Pat O'Neil <pat@example.org>");
  EXPECT_EQ(m.fact("header.Cc"), "d'arcy@example.org");
  EXPECT_EQ(m.fact("header.From"), "O'Hara <o'hara@example.org>");
  EXPECT_EQ(m.fact("header.Reply-To"), "o'reilly@example.org");

  m = deliver("", {"!EM_TO!o'brien@example.org", "!EM_CC!Pat O'Neil <pat@example.org>",
                   "!EM_FROM!o'hara@example.org", "!EM_REPLYTO!o'reilly@example.org",
                   "!EM_SENDER!'d''arcy@example.org'", "x"});
  EXPECT_EQ(m.mail_from, "o'hara@example.org");
  EXPECT_EQ(m.rcpt_tos, (std::vector<std::string>{"o'brien@example.org", "pat@example.org"}));
  EXPECT_EQ(m.fact("header.To"), "o'brien@example.org");
  EXPECT_EQ(m.fact("header.Cc"), "Pat O'Neil <pat@example.org>");
  EXPECT_EQ(m.fact("header.From"), "o'hara@example.org");
  EXPECT_EQ(m.fact("header.Sender"), "d'arcy@example.org");
  EXPECT_EQ(m.fact("header.Reply-To"), "o'reilly@example.org");
}

TEST_F(RealServer, DefaultIdentityWithoutFrom) {
  CapturedMessage m = deliver("TO='ann@example.org'", {"x"});
  EXPECT_EQ(m.mail_from, "jdoe@" + local_host_name());
  EXPECT_EQ(m.fact("header.From"), "jdoe@" + local_host_name());
  EXPECT_EQ(m.fact("header.Sender"), "<missing header.Sender>");
}

TEST_F(RealServer, SubjectsInOtherScripts) {
  const std::string subjects[] = {
      "Отчёт за квартал",
      "日本語の件名とEnglish words",
      std::string("Ελληνικά ") + "και πολύ μεγάλο θέμα που χρειάζεται πολλές λέξεις κωδικοποίησης",
  };
  for (const std::string& subject : subjects) {
    CapturedMessage m = deliver("TO='ann@example.org' SUBJECT='" + subject + "'", {"x"});
    EXPECT_EQ(m.fact("header.Subject"), subject);
  }
}

TEST_F(RealServer, BodyModes) {
  // UTF-8 text with bytes above 127: 8bit.
  CapturedMessage m = deliver("TO='ann@example.org'", {"café crème", "naïve"});
  EXPECT_EQ(m.fact("part.0.cte"), "8bit");
  EXPECT_EQ(unix_lines(m.fact("part.0.payload")), "café crème\nnaïve\n");

  // Latin-1 output: one base64 stream of the converted lines.
  m = deliver("TO='ann@example.org'", {"café crème", "", "naïve"}, "ENCODING=latin1");
  EXPECT_EQ(m.fact("part.0.charset"), "iso-8859-1");
  EXPECT_EQ(m.fact("part.0.cte"), "base64");
  EXPECT_EQ(m.fact("part.0.payload"), "caf\xE9 cr\xE8me\r\n\r\nna\xEFve\r\n");

  // A binary type: the records as one base64 stream, line boundaries adding nothing.
  std::string gif = "GIF89a\x01\x00\x01\x00\x80\x00\x00";
  gif += std::string("\x00\x00\x00\xFF\xFF\xFF!\xF9\x04\x01\x00\x00\x00\x00,", 16);
  gif += std::string(100, '\x7F');
  m = deliver("TO='ann@example.org' TYPE=image/gif", {gif.substr(0, 30), gif.substr(30)});
  EXPECT_EQ(m.fact("part.0.type"), "image/gif");
  EXPECT_EQ(m.fact("part.0.cte"), "base64");
  EXPECT_EQ(m.fact("part.0.payload"), gif);
}

TEST_F(RealServer, PeriodsLongLinesAndRecords) {
  std::string words;
  while (words.size() < 1500) words += "word" + std::to_string(words.size()) + " ";
  CapturedMessage m = deliver("TO='ann@example.org'", {".", ".leading", "..two", words});
  // A line too long for the wire sends the body as base64: it arrives whole, dots as written.
  EXPECT_EQ(m.fact("part.0.cte"), "base64");
  EXPECT_EQ(unix_lines(m.fact("part.0.payload")), ".\n.leading\n..two\n" + words + "\n");

  // One wire line however long: a server has to allow such lines.
  CaptureServer lenient(4096);
  ASSERT_TRUE(lenient.running());
  std::string long_line(1800, 'L');
  m = deliver("TO='ann@example.org'", {long_line, "short"}, "FLAGS=L", 0, &lenient);
  EXPECT_EQ(unix_lines(m.fact("part.0.payload")), long_line + "\nshort\n");

  m = deliver("TO='ann@example.org'", {"abc", "def\n", ".ghi\n"}, "", RECFM_RECORD_MODE);
  EXPECT_EQ(unix_lines(m.fact("part.0.payload")), "abcdef\n.ghi\n");
}

}  // namespace
}  // namespace qor::test
