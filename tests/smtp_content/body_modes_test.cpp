// The MIME header lines and the body on the wire: each body mode, the multipart frame, breaking
// long lines at blanks, long-line and record modes, transparency dots, line breaks held inside a
// record, and lines classified as they were written going out byte for byte as the others.
#include <string>
#include <vector>

#include "smtp/output_fidelity.h"
#include "util/text_scan.h"
#include "util/util.h"
#include "wire_fixture.h"

namespace qor::test {
namespace {

std::string decode_lines(const std::vector<std::string>& lines) {
  int32_t status = 0;
  std::string out = base64_decoded(lines, &status);
  EXPECT_EQ(status, 0);
  return out;
}

class BodyModes : public WireTest {
 protected:
  using WireTest::WireTest;
  // Resolves `encoding`, sends the MIME lines and the body; the wire lines.
  std::vector<std::string> send(int32_t encoding = 12) {
    EXPECT_EQ(resolve(encoding), 0);
    sent().clear();
    status_ = smtp_send_mime_and_body(&file_, &buffer_, &session_);
    return wire_lines(sent());
  }
  // The wire lines of the body alone: after the first empty line, up to its last line end.
  std::vector<std::string> body(int32_t encoding = 12) {
    std::vector<std::string> lines = send(encoding);
    EXPECT_EQ(status_, 0);
    size_t start = 0;
    while (start < lines.size() && !lines[start].empty()) ++start;
    EXPECT_GE(lines.size(), start + 2) << sent();
    if (lines.size() < start + 2) return {};
    return std::vector<std::string>(lines.begin() + start + 1, lines.end() - 1);
  }
  // The header line that names the transfer encoding.
  std::string transfer_line() {
    std::vector<std::string> lines = wire_lines(sent());
    for (const std::string& line : lines) {
      if (line.rfind("Content-Transfer-Encoding: ", 0) == 0) return line;
    }
    return "";
  }
  Status status_ = 0;

  // Marks the lines as vxewrite leaves them: classified, with the longest line's length.
  void classify_lines() {
    buffer_.line_kinds = LINES_CLASSIFIED;
    for (const BodyLine* line = buffer_.first_line; line != nullptr; line = line->next) {
      buffer_.line_kinds |= classify_text(line->text, line->length);
      if (line->length > buffer_.longest_line) buffer_.longest_line = line->length;
    }
  }
};

TEST_F(BodyModes, SinglePartHeaderLinesOfEachMode) {
  struct Case {
    const char* type;
    int32_t encoding;
    std::string line;
    std::vector<std::string> header;
  } cases[] = {
      {nullptr, 12, "plain",
       {"MIME-Version: 1.0", "Content-Type: text/plain;", "        charset=utf-8",
        "Content-Transfer-Encoding: 7bit"}},
      {nullptr, 12, "caf\xC3\xA9",
       {"MIME-Version: 1.0", "Content-Type: text/plain;", "        charset=utf-8",
        "Content-Transfer-Encoding: 8bit"}},
      {"TEXT/HTML", 1, "<p>",
       {"MIME-Version: 1.0", "Content-Type: TEXT/HTML;", "        charset=iso-8859-1",
        "Content-Transfer-Encoding: base64"}},
      {"'application/x-qor-log'", 42, "log",
       {"MIME-Version: 1.0", "Content-Type: application/x-qor-log;", "        charset=iso-2022-jp",
        "Content-Transfer-Encoding: 8bit"}},
      {"image/gif", 12, "GIF89a",
       {"MIME-Version: 1.0", "Content-Type: image/gif", "Content-Transfer-Encoding: base64"}},
  };
  for (const Case& c : cases) {
    reset_message();
    buffer_.fields.type = c.type ? keep(c.type) : nullptr;
    add_line(c.line);
    std::vector<std::string> lines = send(c.encoding);
    ASSERT_EQ(status_, 0);
    std::vector<std::string> header(lines.begin(), lines.begin() + c.header.size());
    EXPECT_EQ(header, c.header);
    EXPECT_EQ(lines[c.header.size()], "");
  }
}

// A type must be one well-formed type/subtype that a single body can have; TYPE='' is none.
TEST_F(BodyModes, ContentTypesAreCheckedBeforeAnythingIsSent) {
  const char* refused[] = {"text", "text/", "multipart/mixed", "message/rfc822",
                           "text/plain; charset=\"utf-8", "text/plain; charset=utf-8; CHARSET=utf-8",
                           "text/plain; charset=iso-8859-1"};  // not the output's charset
  for (const char* type : refused) {
    reset_message();
    buffer_.fields.type = keep(type);
    EXPECT_EQ(resolve(12), RC_BADVALUE) << type;
  }
  reset_message();
  buffer_.fields.type = keep("''");
  add_line("x");
  std::vector<std::string> lines = send(12);
  EXPECT_EQ(buffer_.fields.type, nullptr);
  EXPECT_EQ(lines[1], "Content-Type: text/plain;");
  reset_message();
  buffer_.fields.type = keep("'text/html; charset=UTF-8'");
  add_line("x");
  lines = send(12);
  EXPECT_EQ(lines[1], "Content-Type: text/html; charset=UTF-8");
  EXPECT_EQ(lines[2], "Content-Transfer-Encoding: 7bit");
}

TEST_F(BodyModes, MultipartFrameUpToTheFirstPart) {
  buffer_.fields.attach = keep("notes.txt");
  add_line("hello");
  std::vector<std::string> lines = send(12);
  ASSERT_EQ(status_, 0);
  std::vector<std::string> expected = {
      "MIME-Version: 1.0",
      "Content-Type: multipart/mixed; boundary=\"NEXTPART\"",
      "",
      "--NEXTPART",
      "Content-Type: text/plain; charset=utf-8",
      "Content-Transfer-Encoding: 7bit",
      "",
      "hello",
      "",
      "",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(std::string(session_.boundary, 8), "NEXTPART");
  EXPECT_EQ(session_.boundary_len, 8);
  // An ASCII output names its charset in the body although the header lines do without one.
  lines = send(28);
  EXPECT_EQ(buffer_.charset_len, 0);
  EXPECT_EQ(lines[4], "Content-Type: text/plain; charset=us-ascii");
}

std::string kanji(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "\xE6\x97\xA5";
  return text;
}

// A line that one wire line cannot carry (over 998 bytes, or holding a NUL) sends the body as
// base64 of its lines: every wire line short, the decoded text exactly the lines and their CR LF.
TEST_F(BodyModes, LinesPlainTextCannotCarryGoAsBase64) {
  auto with_blanks = [](size_t n, std::vector<size_t> blanks) {
    std::string s(n, 'w');
    for (size_t b : blanks) s[b] = ' ';
    return s;
  };
  struct Case {
    std::vector<std::string> lines;
    bool plain;
  } cases[] = {
      {{std::string(998, 'a')}, true},
      {{"short", with_blanks(999, {998})}, false},
      {{with_blanks(1500, {500, 1200}), ""}, false},
      {{std::string(2000, 'n')}, false},
      {{kanji(700), "tail"}, false},
      {{std::string("a\0b", 3), "next"}, false},
      // A record holding line breaks is measured line by line.
      {{std::string(900, 'x') + "\n" + std::string(900, 'y')}, true},
      // A CR ending a record ends its line; one inside a line is a byte wire lines cannot carry.
      {{"crlf line\r", "next"}, true},
      {{"progress 10%\rprogress 20%", "done"}, false},
      {{"\r\r", "x\r\r\ny"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines[0].substr(0, 20));
    reset_message();
    std::string text;
    for (const std::string& line : c.lines) {
      add_line(line);
      std::string copy = line;
      size_t at = copy.find('\n');
      if (at != std::string::npos && (at == 0 || copy[at - 1] != '\r')) copy.replace(at, 1, "\r\n");
      if (!copy.empty() && copy.back() == '\r') copy.pop_back();
      text += copy + "\r\n";
    }
    std::vector<std::string> lines = body();
    if (c.plain) {
      EXPECT_EQ(transfer_line(), "Content-Transfer-Encoding: 7bit");
      continue;
    }
    EXPECT_EQ(transfer_line(), "Content-Transfer-Encoding: base64");
    for (const std::string& line : lines) EXPECT_LE(line.size(), 76u);
    EXPECT_EQ(decode_lines(lines), text) << c.lines[0].size();
  }
}

// Long-line mode sends lines as they are; a lone CR there ends its wire line as any line break
// a record holds does, since no CR may stand alone on the wire.
TEST_F(BodyModes, LongLineModeKeepsOneWireLine) {
  buffer_.flags = FLAG_LONG_LINES;
  std::string dotted(1000, 'd');
  dotted[998] = '.';
  add_line(std::string(2000, 'n'));
  add_line(dotted);
  add_line(".lead");
  add_line("one\rtwo");
  EXPECT_EQ(body(), (std::vector<std::string>{std::string(2000, 'n'), dotted, "..lead", "one",
                                              "two"}));
}

TEST_F(BodyModes, TransparencyDotsEmptyLinesAndHeldLineBreaks) {
  add_line(".");
  add_line(".hidden");
  add_line("");
  add_line("one\ntwo\n.three\r\nfour\r");
  add_line("x.");
  std::vector<std::string> expected = {"..", "..hidden", "", "one", "two", "..three", "four", "x."};
  EXPECT_EQ(body(), expected);
  // No CR or LF reaches the wire except in CR LF pairs.
  for (size_t i = 0; i < sent().size(); ++i) {
    if (sent()[i] == '\r') {
      EXPECT_EQ(sent()[i + 1], '\n');
    }
    if (sent()[i] == '\n') {
      EXPECT_EQ(sent()[i - 1], '\r');
    }
  }
}

// The body adds no line of its own: no body lines leave only the empty line after the header.
TEST_F(BodyModes, NoBodyLinesGiveOnlyTheHeaderEnd) {
  std::vector<std::string> lines = send(12);
  ASSERT_EQ(status_, 0);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"", ""}));
  EXPECT_EQ(lines[lines.size() - 3], "Content-Transfer-Encoding: 7bit");
}

TEST_F(BodyModes, RecordModeAddsNoLineEnds) {
  file_.recfm = RECFM_RECORD_MODE;
  add_line("abc");
  add_line(".def");  // continues the wire line: no dot is added inside it
  add_line("\n.ghi\r\n");
  std::vector<std::string> lines = send(12);
  ASSERT_EQ(status_, 0);
  std::string tail = sent().substr(sent().find("\r\n\r\n") + 4);
  EXPECT_EQ(tail, "abc.def\r\n..ghi\r\n");
  // A last record without a line break gets its line end before the end of the DATA phase.
  reset_message();
  add_line("open");
  send(12);
  EXPECT_EQ(sent().substr(sent().find("\r\n\r\n") + 4), "open\r\n");
}

TEST_F(BodyModes, LineBase64IsOneStreamOfTheConvertedLines) {
  add_line("caf\xC3\xA9");
  add_line("");
  add_line(std::string(100, 'x') + "\xC3\xBC");
  std::vector<std::string> lines = body(1);
  ASSERT_FALSE(lines.empty());
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].size(), 72u);
    EXPECT_EQ(lines[i].find('='), std::string::npos);
  }
  EXPECT_EQ(decode_lines(lines), "caf\xE9\r\n\r\n" + std::string(100, 'x') + "\xFC\r\n");
}

TEST_F(BodyModes, WholeBodyBase64IgnoresLineBoundaries) {
  buffer_.fields.type = keep("image/gif");
  std::string image;
  for (int i = 0; i < 200; ++i) image += static_cast<char>(i * 7);
  add_line(image.substr(0, 50));
  add_line("");
  add_line(image.substr(50));
  std::vector<std::string> lines = body();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].size(), 72u);
  EXPECT_EQ(lines[2].size(), 72u);
  EXPECT_EQ(lines[3].size(), 52u);  // 38 bytes
  EXPECT_EQ(decode_lines(lines), image);
}

// A long stream goes out in gathered blocks of lines: records of every size around a group of
// 54 bytes, across several blocks, give the same 72-character lines as one stream of the bytes,
// and a failure reply that arrives meanwhile still stops the body.
TEST_F(BodyModes, ALongBase64StreamKeepsItsLinesAndItsLooks) {
  buffer_.fields.type = keep("image/gif");
  const int sizes[] = {1, 53, 54, 55, 107, 108, 200, 4000, 3, 9000};
  std::string image;
  for (int round = 0; image.size() < 300000; ++round) {
    std::string record;
    for (int i = 0; i < sizes[round % 10]; ++i) {
      record += static_cast<char>((image.size() + record.size()) * 131 % 251);
    }
    image += record;
    add_line(record);
  }
  std::vector<std::string> lines = body();
  ASSERT_EQ(lines.size(), (image.size() + 53) / 54);
  for (size_t i = 0; i + 1 < lines.size(); ++i) ASSERT_EQ(lines[i].size(), 72u) << i;
  EXPECT_EQ(decode_lines(lines), image);

  std::string whole = sent();
  wire().reply = "554 5.0.0 transaction failed\r\n";
  wire().reply_after = 100000;
  send(12);
  EXPECT_EQ(status_, RC_SMTPBUSY);
  expect_cut_short(whole, 200000);
}

// A long plain body: past the first block's worth the lines are gathered, and the wire is byte
// for byte that of the same lines sent one by one (lines not classified take the general way),
// with the dot of a line that needs one and an empty line (both the general way) in between; a
// failure reply that arrives meanwhile still stops the body.
TEST_F(BodyModes, ALongPlainBodyIsGatheredWithoutChangingTheWire) {
  auto add_lines = [&] {
    for (int i = 0; i < 6000; ++i) {
      if (i == 3000) add_line(".a line that needs a dot");
      if (i == 4000) add_line("");
      add_line("line " + std::to_string(i) + " of the long body, forty-odd bytes");
    }
  };
  std::string wires[2];
  for (int classified = 0; classified < 2; ++classified) {
    reset_message();
    add_lines();
    if (classified) classify_lines();
    send(12);
    ASSERT_EQ(status_, 0);
    wires[classified] = sent();
  }
  EXPECT_GT(wires[0].size(), 200000u);
  EXPECT_EQ(wires[1], wires[0]);

  reset_message();
  add_lines();
  classify_lines();
  wire().reply = "554 5.0.0 transaction failed\r\n";
  wire().reply_after = 100000;
  send(12);
  EXPECT_EQ(status_, RC_SMTPBUSY);
  expect_cut_short(wires[0], 200000);
}

TEST_F(BodyModes, SendFailureEndsTheBodyWithItsStatus) {
  for (int i = 0; i < 20; ++i) add_line("line " + std::to_string(i));
  wire().fail_send_after = 8;
  send(12);
  EXPECT_EQ(status_, status(0x800008FDu));
}

TEST_F(BodyModes, AFailureReplyStopsTheBody) {
  for (int i = 0; i < 50; ++i) add_line("line " + std::to_string(i));
  wire().reply = "554 5.0.0 transaction failed\r\n";
  wire().reply_after = 200;
  send(12);
  EXPECT_EQ(status_, RC_SMTPBUSY);
  EXPECT_EQ(sent().find("line 49"), std::string::npos);
}

// A session whose texts are Latin-1: 998 accented letters take 1996 bytes in UTF-8, so the
// pieces are made smaller until each converted line fits the line buffer; nothing is cut.
class Latin1Session : public BodyModes {
 protected:
  static kit::HostConfig latin1() {
    kit::HostConfig config;
    config.session_encoding = 1;
    return config;
  }
  Latin1Session() : BodyModes(latin1()) {}
};

TEST_F(Latin1Session, ConvertedPiecesFitTheLineBuffer) {
  add_line(std::string(998, '\xE9'));
  std::vector<std::string> lines = body(12);
  std::string expected;
  for (int i = 0; i < 998; ++i) expected += "\xC3\xA9";
  // 998 letters widen to 1996 bytes: too long for one line, so the body goes as base64.
  EXPECT_EQ(decode_lines(lines), expected + "\r\n");
  reset_message();
  add_line(std::string(499, '\xE9'));
  EXPECT_EQ(body(12), std::vector<std::string>{expected.substr(0, 998)});
}

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

// Classified lines may go out straight from their blocks: the wire is the same, byte for byte,
// whatever the lines hold, and so is the point where a failure reply stops the body.
TEST_F(BodyModes, ClassifiedLinesGoOutAsTheOthers) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    const char* type;
  };
  const std::string long_line = std::string(600, 'a') + " " + std::string(500, 'b');
  const std::vector<Case> cases = {
      {"plain lines", {"first", "second line", "x"}, nullptr},
      {"dots and empty lines", {".", "", ".. two", "end."}, nullptr},
      {"a line of 998 and one of 999", {std::string(998, 'w'), std::string(999, 'v')}, nullptr},
      {"a line broken at a blank", {long_line, "after"}, nullptr},
      {"bytes above 127", {"caf\xC3\xA9", "plain"}, nullptr},
      {"a NUL", {std::string("a\0b", 3), "plain"}, nullptr},
      {"held line breaks", {"one\r\ntwo", "three\rfour"}, nullptr},
      {"a binary type", {"GIF89a", "\x01\x02"}, "image/gif"},
      {"a multipart body", {"text", ".dot"}, "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool reply_midway : {false, true}) {
      std::string wires[2];
      Status statuses[2];
      for (int classified = 0; classified < 2; ++classified) {
        reset_message();
        for (const std::string& line : c.lines) add_line(line);
        for (int i = 0; i < 30; ++i) add_line("filler line " + std::to_string(i));
        if (c.type != nullptr) buffer_.fields.type = keep(c.type);
        if (c.what == std::string("a multipart body")) buffer_.fields.attach = keep("");
        if (classified) classify_lines();
        if (reply_midway) {
          wire().reply = "554 5.0.0 transaction failed\r\n";
          wire().reply_after = 400;
        }
        send(12);
        wires[classified] = sent();
        statuses[classified] = status_;
        wire().reply.clear();
      }
      EXPECT_EQ(wires[1], wires[0]) << (reply_midway ? "with a reply midway" : "");
      EXPECT_EQ(statuses[1], statuses[0]);
    }
  }
}

// Text the output encoding cannot hold would go out with "?" in place of its characters: such a
// subject, display name or body is refused before anything is sent, and text the encoding holds (question
// marks and backslashes of its own included) passes, for encodings with and without shift
// sequences. A body of a type that is not text goes out unconverted and is not looked at.
TEST_F(BodyModes, TextTheOutputEncodingCannotHoldIsRefused) {
  struct Case {
    int32_t encoding;
    const char* subject;
    const char* line;
    const char* type;
    Status expected;
    const char* to = nullptr;  // display names go out in the header charset too
  };
  const Case cases[] = {
      {1, nullptr, "caf\xC3\xA9 ? done?", nullptr, 0},
      {1, nullptr, "\xE6\x97\xA5\xE6\x9C\xAC", nullptr, RC_BADVALUE},
      {1, "\xE6\x97\xA5 subject", "plain", nullptr, RC_BADVALUE},
      {1, "why??", "plain?", nullptr, 0},
      {28, nullptr, "caf\xC3\xA9", nullptr, RC_BADVALUE},
      {28, "caf\xC3\xA9", "plain", nullptr, 0},  // no charset: the subject stays UTF-8
      {40, nullptr, "C:\\dir ~ ? \xE6\x97\xA5\xE6\x9C\xAC", nullptr, 0},
      {40, nullptr, "caf\xC3\xA9", nullptr, RC_BADVALUE},
      {42, "\xE6\x97\xA5?", "? \xE6\x97\xA5\xE6\x9C\xAC ?", nullptr, 0},
      {42, nullptr, "caf\xC3\xA9 \xE6\x97\xA5", nullptr, RC_BADVALUE},
      {1, nullptr, "\xE6\x97\xA5\xE6\x9C\xAC", "application/x-custom", 0},
      {12, "\xE6\x97\xA5", "\xE6\x97\xA5 caf\xC3\xA9", nullptr, 0},
      {1, nullptr, "plain", nullptr, 0, "('Zo\xC3\xAB <z@example.com>' 'a@example.com')"},
      {1, nullptr, "plain", nullptr, RC_BADVALUE,
       "('a@example.com' '\xE6\x97\xA5\xE6\x9C\xAC <j@example.com>')"},
      {28, nullptr, "plain", nullptr, 0, "('\xE6\x97\xA5 <j@example.com>')"},
      {42, nullptr, "plain", nullptr, 0, "('\xE6\x97\xA5 ? <j@example.com>')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.encoding) + " " + c.line);
    reset_message();
    add_line("first line");
    add_line(std::string(300, 'a') + c.line);  // past the first piece the check converts
    if (c.subject != nullptr) buffer_.fields.subject = keep(c.subject);
    if (c.type != nullptr) buffer_.fields.type = keep(c.type);
    if (c.to != nullptr) buffer_.fields.to = keep(c.to);
    ASSERT_EQ(resolve(c.encoding), 0);
    EXPECT_EQ(smtp_check_output_fidelity(&buffer_, &session_), c.expected);
  }
}

}  // namespace
}  // namespace qor::test
