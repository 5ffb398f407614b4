// The header block as it goes on the wire: the Date format and zones, plain and encoded
// subjects, the From and Sender decisions, the address-list lines and their folding, and the
// refusals of texts that would break a header line.
#include <regex>
#include <string>
#include <vector>

#include "mail/vxemail.h"
#include "smtp/text_checks.h"
#include "util/util.h"
#include "wire_fixture.h"

namespace qor::test {
namespace {

// Decodes the base64 text of one encoded word.
std::string decode_word(const std::string& line, const std::string& charset) {
  std::string head = "=?" + charset + "?B?";
  size_t start = line.find(head);
  size_t end = line.rfind("?=");
  if (start == std::string::npos || end == std::string::npos) return "<no word>";
  return base64_decoded(line.substr(start + head.size(), end - start - head.size()));
}

class HeaderLines : public WireTest {
 protected:
  using WireTest::WireTest;
  // The header lines of the message, the To list defaulting to one address.
  std::vector<std::string> headers(int32_t encoding = 12) {
    EXPECT_EQ(resolve(encoding), 0);
    if (buffer_.fields.to == nullptr) buffer_.fields.to = keep("ann@example.org");
    sent().clear();
    status_ = vxe_add_header(&buffer_, &session_);
    return wire_lines(sent());
  }
  std::string header(const std::string& name, int32_t encoding = 12) {
    for (const std::string& line : headers(encoding)) {
      if (line.rfind(name + ": ", 0) == 0) return line;
    }
    return "<none>";
  }
  Status status_ = 0;
};

TEST_F(HeaderLines, DateCarriesDayMonthYearTimeAndZone) {
  struct Case {
    int day, hour, minute;
    double seconds, offset;
    const char* line;
  } cases[] = {
      {7, 14, 3, 9, -5 * 3600, "Date: 07 Mar 2011 14:03:09 -0500"},
      {9, 0, 0, 5, 0, "Date: 09 Mar 2011 00:00:05 -0000"},
      {10, 23, 59, 59, 5.5 * 3600, "Date: 10 Mar 2011 23:59:59 +0530"},
      {31, 12, 10, 0, 3600, "Date: 31 Mar 2011 12:10:00 +0100"},
  };
  for (const Case& c : cases) {
    kit::FixedClock clock;
    clock.year = 2011;
    clock.month = 3;
    clock.day = c.day;
    clock.hour = c.hour;
    clock.minute = c.minute;
    clock.seconds = c.seconds;
    clock.gmt_offset = c.offset;
    kit::set_fixed_clock(host(), clock);
    EXPECT_EQ(headers()[0], c.line);
  }
  EXPECT_EQ(status_, 0);
}

TEST_F(HeaderLines, LinesComeInTheirOrderAndEachEndsWithCrLf) {
  buffer_.fields.subject = keep("Status");
  buffer_.fields.from = keep("boss@example.org");
  buffer_.fields.replyto = keep("desk@example.org");
  buffer_.fields.to = keep("('ann@example.org' 'bob@example.org')");
  buffer_.fields.cc = keep("cy@example.org");
  std::vector<std::string> lines = headers(28);
  ASSERT_EQ(status_, 0);
  std::vector<std::string> expected = {
      "Date: 07 Mar 2011 14:03:09 -0500",
      "Subject: Status",
      "From: boss@example.org",
      "Sender: jdoe@mailhost",
      "Reply-To: desk@example.org",
      "To: ann@example.org, bob@example.org",
      "Cc: cy@example.org",
      "",
  };
  // Every message carries its own identifier, last of the lines written here.
  ASSERT_EQ(lines.size(), expected.size() + 1);
  EXPECT_TRUE(std::regex_match(lines[7], std::regex(R"(Message-ID: <\d+\.\d+\.[0-9a-f]+@mailhost>)")))
      << lines[7];
  lines.erase(lines.begin() + 7);
  EXPECT_EQ(lines, expected);
}

TEST_F(HeaderLines, PlainSubjectFoldsOnlyAtItsOwnBlanks) {
  struct Case {
    std::string subject;
    std::vector<std::string> lines;
  } cases[] = {
      // 150 bytes with blanks at 64 and 128: 64, 64 and 22 bytes, unfolding gives it back.
      {std::string(64, 'a') + " " + std::string(63, 'b') + " " + std::string(21, 'c'),
       {"Subject: " + std::string(64, 'a'), " " + std::string(63, 'b'), " " + std::string(21, 'c')}},
      {std::string(64, 'x'), {"Subject: " + std::string(64, 'x')}},
      {std::string(64, 'x') + " y", {"Subject: " + std::string(64, 'x'), " y"}},
      // Without a blank a long subject stays whole; a trailing blank is never a line of its own.
      {std::string(150, 'z'), {"Subject: " + std::string(150, 'z')}},
      {std::string(64, 'x') + " ", {"Subject: " + std::string(64, 'x') + " "}},
      {"", {"Subject: "}},
  };
  for (const Case& c : cases) {
    buffer_.fields.subject = keep(c.subject);
    std::vector<std::string> lines = headers(28);
    ASSERT_EQ(status_, 0);
    std::vector<std::string> subject(lines.begin() + 1, lines.begin() + 1 + c.lines.size());
    EXPECT_EQ(subject, c.lines) << c.subject;
    EXPECT_EQ(lines[1 + c.lines.size()].rfind("From: ", 0), 0u);
    std::string unfolded;
    for (const std::string& l : subject) unfolded += l;
    EXPECT_EQ(unfolded, "Subject: " + c.subject);
  }
}

TEST_F(HeaderLines, EncodedSubjectWordsHoldWholeCharacters) {
  // 30 two-byte letters: the first word shares its line with "Subject: ", which stays within
  // 76 columns (RFC 2047), so it takes 39 bytes at most: 19 letters, then 11.
  std::string cyrillic;
  for (int i = 0; i < 30; ++i) cyrillic += "\xD0\x96";
  buffer_.fields.subject = keep(cyrillic);
  std::vector<std::string> lines = headers(12);
  ASSERT_EQ(status_, 0);
  EXPECT_EQ(lines[1].rfind("Subject: =?utf-8?B?", 0), 0u);
  EXPECT_EQ(lines[2].rfind(" =?utf-8?B?", 0), 0u);
  EXPECT_EQ(decode_word(lines[1], "utf-8").size(), 38u);
  EXPECT_EQ(decode_word(lines[1], "utf-8") + decode_word(lines[2], "utf-8"), cyrillic);
  EXPECT_LE(lines[1].size(), 76u);
  EXPECT_LE(lines[2].size(), 76u);

  // Each ISO-2022-JP word is converted on its own, so it opens and closes its own shifts.
  std::string japanese;
  for (int i = 0; i < 40; ++i) japanese += "\xE6\x97\xA5";  // a kanji, 3 bytes in UTF-8
  buffer_.fields.subject = keep(japanese);
  lines = headers(42);
  ASSERT_EQ(status_, 0);
  std::string joined;
  size_t words = 0;
  for (size_t i = 1; i < lines.size() && lines[i].find("=?iso-2022-jp?B?") != std::string::npos; ++i) {
    std::string word = decode_word(lines[i], "iso-2022-jp");
    EXPECT_LE(word.size(), 39u);
    EXPECT_EQ(word.substr(0, 3), "\x1B$B");
    EXPECT_EQ(word.substr(word.size() - 3), "\x1B(B");
    joined += word;
    ++words;
  }
  EXPECT_GT(words, 2u);

  buffer_.fields.subject = keep("");
  EXPECT_EQ(header("Subject", 12), "<none>");
}

TEST_F(HeaderLines, FromAndSenderDecisions) {
  struct Case {
    const char* from;
    const char* emailid;
    const char* sender;
    const char* from_line;
    const char* sender_line;
  } cases[] = {
      {nullptr, nullptr, nullptr, "From: jdoe@mailhost", "<none>"},
      {"JDoe@MailHost", nullptr, nullptr, "From: JDoe@MailHost", "<none>"},
      {"Boss <boss@example.org>", nullptr, nullptr, "From: Boss <boss@example.org>",
       "Sender: jdoe@mailhost"},
      {nullptr, "desk@example.org", nullptr, "From: desk@example.org", "Sender: jdoe@mailhost"},
      {"'O''Brien <ob@example.org>'", nullptr, nullptr, "From: O'Brien <ob@example.org>",
       "Sender: jdoe@mailhost"},
      {nullptr, nullptr, "\"agent@example.org\"", "From: jdoe@mailhost", "Sender: agent@example.org"},
  };
  for (const Case& c : cases) {
    buffer_.fields.from = c.from ? keep(c.from) : nullptr;
    buffer_.fields.emailid = c.emailid ? keep(c.emailid) : nullptr;
    buffer_.fields.sender = c.sender ? keep(c.sender) : nullptr;
    EXPECT_EQ(header("From"), c.from_line);
    EXPECT_EQ(header("Sender"), c.sender_line);
    EXPECT_EQ(status_, 0);
  }
}

TEST_F(HeaderLines, SenderOf256BytesIsRefused) {
  std::string sender = std::string(243, 's') + "@example.org";  // 255 bytes
  buffer_.fields.sender = keep(sender);
  EXPECT_EQ(header("Sender"), "Sender: " + sender);
  buffer_.fields.sender = keep(sender + "x");
  headers();
  EXPECT_EQ(status_, RC_EMAILSYS);
}

TEST_F(HeaderLines, AddressListLines) {
  buffer_.fields.to = keep("'a@example.org' \"b@example.org\" 'c@example.org'");
  buffer_.fields.cc = keep("");
  std::vector<std::string> lines = headers();
  ASSERT_EQ(status_, 0);
  EXPECT_EQ(lines[lines.size() - 4], "To: a@example.org, b@example.org, c@example.org");
  EXPECT_EQ(lines[lines.size() - 3], "Cc: ");

  buffer_.fields.replyto = keep("   ");
  headers();
  EXPECT_TRUE(status_is(status_, RC_ENDLIST));
  EXPECT_EQ(sent().substr(sent().size() - 10), "Reply-To: ");
}

class Latin1Headers : public HeaderLines {
 protected:
  static kit::HostConfig latin1() {
    kit::HostConfig config;
    config.session_encoding = 1;
    return config;
  }
  Latin1Headers() : HeaderLines(latin1()) {}
};

// A display name of a single-byte session is encoded in the header charset, its bytes as they are.
TEST_F(Latin1Headers, DisplayNamesAreEncodedInTheHeaderCharset) {
  buffer_.fields.to = keep("'\xE9t\xE9 <a@x.test>'");
  const std::string line = header("To", 1);
  ASSERT_EQ(status_, 0);
  EXPECT_EQ(line.rfind("To: =?", 0), 0u) << line;
  const std::string charset = line.substr(6, line.find('?', 6) - 6);
  EXPECT_EQ(decode_word(line.substr(0, line.find(" <")), charset), "\xE9t\xE9") << line;
  EXPECT_EQ(line.substr(line.find(" <")), " <a@x.test>");
}

// Letters of a single-byte session take two bytes on the wire: the fold counts wire bytes.
TEST_F(Latin1Headers, AddressListsFoldByTheirConvertedLength) {
  std::string to;
  for (int i = 0; i < 30; ++i) {
    to += std::string(i ? " '" : "'") + std::string(40, '\xE9') + " <r" + std::to_string(i) +
          "@x.test>'";
  }
  buffer_.fields.to = keep(to);
  std::vector<std::string> lines = headers();
  ASSERT_EQ(status_, 0);
  size_t to_lines = 0;
  bool in_to = false;
  for (const std::string& line : lines) {
    if (line.rfind("To: ", 0) == 0) in_to = true;
    else if (in_to && line.rfind(" ", 0) != 0) break;
    if (!in_to) continue;
    EXPECT_LE(line.size(), 998u);
    ++to_lines;
  }
  EXPECT_GT(to_lines, 2u);
}

TEST_F(HeaderLines, LongAddressListsFoldBetweenAddresses) {
  std::string to;
  std::vector<std::string> addresses;
  for (int i = 0; i < 60; ++i) {
    addresses.push_back("recipient" + std::to_string(100 + i) + "@a-long-domain.example.org");
    to += (i ? " '" : "'") + addresses.back() + "'";
  }
  buffer_.fields.to = keep(to);
  std::vector<std::string> lines = headers();
  ASSERT_EQ(status_, 0);
  std::string unfolded;
  size_t to_lines = 0;
  bool in_to = false;
  for (const std::string& line : lines) {
    if (line.rfind("To: ", 0) == 0) in_to = true;
    else if (in_to && line.rfind(" ", 0) != 0) break;
    if (!in_to) continue;
    EXPECT_LE(line.size(), 78u) << line;  // folded near 78 columns
    unfolded += line;
    ++to_lines;
  }
  EXPECT_GT(to_lines, 1u);
  std::string expected = "To: ";
  for (size_t i = 0; i < addresses.size(); ++i) expected += (i ? ", " : "") + addresses[i];
  EXPECT_EQ(unfolded, expected);
}

// Without a charset in the header lines (US-ASCII) a subject still never carries 8-bit bytes
// or a text a reader would decode: such a subject goes out in the session's charset.
TEST_F(HeaderLines, AnAsciiSubjectThatCannotStandAsItIsIsEncoded) {
  struct Case {
    const char* subject;
    const char* line;
  } cases[] = {
      {"Gr\xc3\xbc\xc3\x9f" "e", "Subject: =?utf-8?B?R3LDvMOfZQ==?="},
      {"price =?x", "Subject: =?utf-8?B?cHJpY2UgPT94?="},
      {"plain words", "Subject: plain words"},
  };
  for (const Case& c : cases) {
    buffer_.fields.subject = keep(c.subject);
    EXPECT_EQ(header("Subject", 28), c.line) << c.subject;
  }
}

// Each address is written again from its parts: the display name as atoms, as a quoted string
// when it holds specials, as encoded words when it holds non-ASCII letters, in every header
// that holds addresses and whatever the header charset.
TEST_F(HeaderLines, DisplayNamesAreQuotedOrEncodedAsTheyNeed) {
  struct Case {
    int32_t encoding;
    const char* to;
    const char* line;
  } cases[] = {
      {12, "\"Doe, John\" <jd@example.com>", "To: \"Doe, John\" <jd@example.com>"},
      {12, "\"John \\\"JD\\\" Doe\" <x@y.example>", "To: \"John \\\"JD\\\" Doe\" <x@y.example>"},
      {12, "\"a <b> c\" <x@y.example>", "To: \"a <b> c\" <x@y.example>"},
      {12, "Sender Name <s@x.test>", "To: Sender Name <s@x.test>"},
      {12, "\"Plain\" <p@x.test>", "To: Plain <p@x.test>"},
      {12, "John Q. Public <jq@x.test>", "To: \"John Q. Public\" <jq@x.test>"},
      {12, "<a@b.example>", "To: <a@b.example>"},
      {12, "'\"q l\"@x.test'", "To: \"q l\"@x.test"},
      {12, "\"M\xc3\xbcller, J\xc3\xbcrgen\" <j@example.com>",
       "To: =?utf-8?B?TcO8bGxlciwgSsO8cmdlbg==?= <j@example.com>"},
      {12, "\"=?utf-8?B?eA==?=\" <w@x.test>", "To: =?utf-8?B?PT91dGYtOD9CP2VBPT0/PQ==?= <w@x.test>"},
      // The header lines carry no charset name: the session's own stands in.
      {28, "\"M\xc3\xbcller, J\xc3\xbcrgen\" <j@example.com>",
       "To: =?utf-8?B?TcO8bGxlciwgSsO8cmdlbg==?= <j@example.com>"},
      {12, "('\"Doe, John\" <jd@example.com>' 'b@x.test')",
       "To: \"Doe, John\" <jd@example.com>, b@x.test"},
  };
  for (const Case& c : cases) {
    buffer_.fields.to = keep(c.to);
    EXPECT_EQ(header("To", c.encoding), c.line) << c.to;
    ASSERT_EQ(status_, 0);
  }
  // From, Sender, Reply-To and Cc are written alike.
  buffer_.fields.to = keep("ann@example.org");
  buffer_.fields.from = keep("\"Doe, John\" <jd@example.com>");
  buffer_.fields.sender = keep("\"Desk, The\" <desk@example.com>");
  buffer_.fields.replyto = keep("\"R\xc3\xb6" "e\" <r@example.com>");
  buffer_.fields.cc = keep("\"Cy, C.\" <cy@example.com>");
  EXPECT_EQ(header("From"), "From: \"Doe, John\" <jd@example.com>");
  EXPECT_EQ(header("Sender"), "Sender: \"Desk, The\" <desk@example.com>");
  EXPECT_EQ(header("Reply-To"), "Reply-To: =?utf-8?B?UsO2ZQ==?= <r@example.com>");
  EXPECT_EQ(header("Cc"), "Cc: \"Cy, C.\" <cy@example.com>");
}

TEST_F(HeaderLines, ControlCharactersAndLongTextsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    int32_t encoding;
    const char* subject;
    const char* type;
    Status expected;
  } cases[] = {
      {28, "Hello\r\nBcc: victim@example.org", nullptr, RC_BADVALUE},
      {28, "bell\a", nullptr, RC_BADVALUE},
      {28, "tab\tis fine", nullptr, 0},
      // Decoded and written again, an encoded line end would become a header line of its own.
      {12, "encoded\r\nBcc: victim@example.org", nullptr, RC_BADVALUE},
      {12, "\x1b[31mred", nullptr, RC_BADVALUE},
      {12, "tab\tis fine", nullptr, 0},
      {12, "ok", "text/plain\r\nX-Evil: 1", RC_BADVALUE},
      {12, "ok", "text/html", 0},
  };
  for (const Case& c : cases) {
    buffer_.fields.subject = keep(c.subject);
    buffer_.fields.type = c.type ? keep(c.type) : nullptr;
    buffer_.encoding = c.encoding;
    EXPECT_EQ(smtp_resolve_output_encoding(&buffer_, &session_), c.expected) << c.subject;
  }
  EXPECT_TRUE(sent().empty());
  buffer_.fields.type = nullptr;
  buffer_.fields.subject = keep(std::string(995, 'q'));
  EXPECT_EQ(resolve(28), RC_BADVALUE);
}

TEST_F(HeaderLines, FailuresGiveBackTheFromCopyAndReportTheHostName) {
  buffer_.fields.from = keep("boss@example.org");
  wire().sends = 0;
  wire().fail_send_after = 1;  // the From line fails
  headers();
  EXPECT_NE(status_, 0);
  wire().fail_send_after = -1;
  host().set_service_fn(443, 19, +[](char*, int32_t) -> int32_t { return status(0x800008FDu); });
  session_.local_domain_len = 0;  // the host name is read once per session
  headers();
  EXPECT_EQ(status_, status(0x800008FDu));
  ASSERT_FALSE(host().log().empty());
  EXPECT_EQ(host().log().back().group, 683);
  EXPECT_EQ(host().log().back().number, 6);
}

}  // namespace
}  // namespace qor::test
