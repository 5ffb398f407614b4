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

}  // namespace
}  // namespace qor::test
