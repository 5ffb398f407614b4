// Attachments delivered to a real SMTP server: text and binary files, named, with EXT, TYPE,
// ENCODING and OUTENCODING, typed by extension through the registry, decoded back to the bytes
// of their files by Python's email package.
#include <algorithm>
#include <string>
#include <vector>

#include "real_server_fixture.h"

namespace qor::test {
namespace {

TEST_F(RealServer, Attachments) {
  std::string text = "first line\n.dot line\ncafé\n";
  std::string latin1 = "caf\xE9\n";
  std::string binary;
  for (int i = 0; i < 300; ++i) binary += static_cast<char>(i * 13);
  std::string notes = file("notes.txt", text);
  std::string legacy = file("legacy.txt", latin1);
  std::string picture = file("picture.gif", binary);
  std::string data = file("data.bin", binary.substr(0, 55));
  std::string report = file("report.qqq", "plain words\n");
  CapturedMessage m = deliver(
      "TO='ann@example.org' ATTACH=('" + notes + "' NAME='notes' '" + legacy +
          "' ENCODING='latin1' OUTENCODING='latin1' '" + picture + "' '" + data +
          "' TYPE='application/octet-stream' '" + report + "' EXT='log' TYPE='text/plain')",
      {"See the files."});
  EXPECT_EQ(m.fact("header.Content-Type").substr(0, 15), "multipart/mixed");
  EXPECT_EQ(unix_lines(m.fact("part.0.payload")), "See the files.\n");

  EXPECT_EQ(m.fact("part.1.filename"), "notes.txt");
  EXPECT_EQ(m.fact("part.1.type"), "text/plain");
  EXPECT_EQ(m.fact("part.1.cte"), "8bit");
  EXPECT_EQ(unix_lines(m.fact("part.1.payload")), text);

  EXPECT_EQ(m.fact("part.2.filename"), "legacy.txt");
  EXPECT_EQ(m.fact("part.2.charset"), "iso-8859-1");
  EXPECT_EQ(m.fact("part.2.cte"), "base64");
  EXPECT_EQ(m.fact("part.2.payload"), "caf\xE9\r\n");

  EXPECT_EQ(m.fact("part.3.filename"), "picture.gif");
  EXPECT_EQ(m.fact("part.3.type"), "image/gif");  // by extension, through the registry
  EXPECT_EQ(m.fact("part.3.payload"), binary);

  EXPECT_EQ(m.fact("part.4.type"), "application/octet-stream");
  EXPECT_EQ(m.fact("part.4.payload"), binary.substr(0, 55));

  EXPECT_EQ(m.fact("part.5.filename"), "report.log");
  EXPECT_EQ(m.fact("part.5.cte"), "7bit");
  EXPECT_EQ(unix_lines(m.fact("part.5.payload")), "plain words\n");
}

// A file's own name that is not plain (quotes, a semicolon, letters beyond ASCII, a long one)
// is the one name a reader finds, and every header line stays 7-bit and short.
TEST_F(RealServer, FileNamesThatNeedEncoding) {
  std::string long_name;
  for (int i = 0; i < 120; ++i) long_name += "\xC3\xBC";
  const std::vector<std::string> names = {"a\";b=c.txt", long_name + ".txt", "back\\slash.txt",
                                          "=?utf-8?q?x?=.txt"};
  std::string option = "TO='ann@example.org' ATTACH=(";
  for (const std::string& name : names) option += "'" + file(name, "x\n") + "' ";
  option += ")";
  CapturedMessage m = deliver(option, {"body"});
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(m.fact("part." + std::to_string(i + 1) + ".filename"), names[i]);
  }
  std::string head = m.raw.substr(0, m.raw.find("\r\n\r\n--"));
  size_t start = 0;
  for (size_t end; (end = m.raw.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = m.raw.substr(start, end - start);
    if (line.find("name") == std::string::npos) continue;
    EXPECT_LE(line.size(), 78u) << line;
    EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return c > 0 && c < 127; }))
        << line;
  }
}

}  // namespace
}  // namespace qor::test
