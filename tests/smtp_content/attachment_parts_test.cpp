// Attachment parts on the wire: part headers of text and binary files, base64 lines of binary
// files, raw text records cut at 990 bytes, transparency dots, the charset label, the 7bit and
// 8bit decision, early replies, open failures, and the file references given back.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "smtp/part_scan.h"
#include "util/util.h"
#include "wire_fixture.h"

namespace qor::test {
namespace {

using AssignFn = int32_t(char*, void*, const char*, const char*, int32_t, void*);
using DeassignFn = int32_t(char*, void*);
// The service functions that the host had before SetUp put the counting versions in their place.
// The wrappers forward to them, so SetUp must have run before any reference is assigned.
AssignFn* real_assign = nullptr;
DeassignFn* real_deassign = nullptr;

int32_t counting_assign(char* name, void* context, const char* device, const char* text,
                        int32_t text_len, void* options) {
  // Only a successful assign is counted, since a failed one leaves no reference to give back. With
  // the decrement in counting_deassign, the counter is back at 0 exactly when each reference taken
  // has been returned.
  int32_t rc = real_assign(name, context, device, text, text_len, options);
  if (rc == 0) ++wire().assigned;
  return rc;
}
int32_t counting_deassign(char* name, void* context) {
  --wire().assigned;
  return real_deassign(name, context);
}

// An open whose file fails its second read, as a device error in the middle of a file would.
using OpenFn = int32_t(HostFile**, char*, void*, OpenBlock*);
using ReadFn = int32_t(HostFile*, char**, int32_t*, char*);
// Set by the replaced open and used by the replaced read; they are globals because the service
// functions are plain function pointers that can carry no state of their own.
OpenFn* real_open = nullptr;
ReadFn* real_read = nullptr;
int reads = 0;
constexpr Status DEVICE_ERROR = status(0x800008FDu);

// The real read is always made first, so record and length are filled even when the answer is then
// turned into the device error. Only the call that brings the count to 2 fails; the first one
// passes its own status on.
int32_t failing_read(HostFile* file, char** record, int32_t* length, char* indicator) {
  int32_t rc = real_read(file, record, length, indicator);
  return ++reads == 2 ? DEVICE_ERROR : rc;
}
int32_t open_failing_later(HostFile** file, char* name, void* context, OpenBlock* block) {
  int32_t rc = real_open(file, name, context, block);
  if (rc == 0) {
    // The read pointer is exchanged in the opened file itself, and only after a successful open,
    // because a failed one need not leave a file to change. The real pointer has to be saved
    // first, since failing_read calls through it.
    real_read = (*file)->read;
    (*file)->read = &failing_read;
    // The count starts again at each open, so "second read" means the second read of that file and
    // not of the whole test.
    reads = 0;
  }
  return rc;
}

std::string decode_lines(const std::vector<std::string>& lines) { return base64_decoded(lines); }

// Each test lists attachments over real files in a directory of its own and runs the part writer
// on them. The vector owns the records, while their next pointers form the list the writer walks.
// A test that wants a new list must delete the records and clear the vector itself, or attach()
// would link the new record to an old one.
class AttachmentParts : public WireTest {
 protected:
  void SetUp() override {
    WireTest::SetUp();
    // set_service_fn hands back the function it replaces, which is what the counting wrappers
    // forward to.
    real_assign = host().set_service_fn<AssignFn>(30, 197, &counting_assign);
    real_deassign = host().set_service_fn<DeassignFn>(30, 198, &counting_deassign);
    char pattern[] = "/tmp/qor_parts_XXXXXX";
    // mkdtemp writes the generated name over the X's in the array, so the path can be copied into
    // dir_ only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // A preset delimiter for tests that call the part writer directly. It is stored by length,
    // with no terminator needed; tests that go through smtp_prepare_parts get the boundary which
    // that call chooses.
    std::memcpy(session_.boundary, "NEXTPART", 8);
    session_.boundary_len = 8;
  }
  void TearDown() override {
    for (Attachment* a : attachments_) delete a;
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    WireTest::TearDown();
  }

  // An attachment of a file holding `content`, shown as `shown` (the path when empty).
  Attachment* attach(const std::string& file, const std::string& content,
                     const std::string& shown = "", const std::string& type = "") {
    std::string path = dir_ + "/" + file;
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before any send opens it. Binary mode keeps CR, LF and NUL bytes as given.
    std::ofstream(path, std::ios::binary) << content;
    auto* a = new Attachment{};
    // Copies the bytes and their count but no terminating NUL; whoever reads the field as a C
    // string relies on the record having been value-initialized.
    auto put = [](char* field, int32_t* length, const std::string& text) {
      std::memcpy(field, text.data(), text.size());
      *length = static_cast<int32_t>(text.size());
    };
    put(a->file, &a->file_len, path);
    put(a->mail_name, &a->mail_name_len, shown);
    put(a->content_type, &a->content_type_len, type);
    // The last dot decides: "notes.txt" gives "txt". A name without a dot leaves the extension
    // empty.
    size_t dot = file.rfind('.');
    if (dot != std::string::npos) put(a->ext, &a->ext_len, file.substr(dot + 1));
    if (!attachments_.empty()) attachments_.back()->next = a;
    attachments_.push_back(a);
    return a;
  }

  // Runs the part writer over the current list, a null pointer standing for an empty one. Earlier
  // output is cleared first, so the returned lines belong to this run alone; the status goes to
  // status_ because the lines take the return value.
  std::vector<std::string> run() {
    sent().clear();
    status_ = vxe_process_attach(attachments_.empty() ? nullptr : attachments_[0], &session_);
    return wire_lines(sent());
  }

  // The exact header lines expected for a part, from its delimiter to the empty line that ends the
  // headers. A null charset leaves that line out, as for binary files. The charset is inserted as
  // given, so a caller that expects quotes must pass them.
  static std::vector<std::string> part_headers(const std::string& type, const char* charset,
                                               const std::string& name, const char* transfer) {
    std::vector<std::string> lines = {"--NEXTPART", "Content-Type: " + type + ";"};
    if (charset != nullptr) lines.push_back(std::string("      charset=") + charset + ";");
    lines.push_back("      name=\"" + name + "\"");
    lines.push_back(std::string("Content-Transfer-Encoding: ") + transfer);
    lines.push_back("Content-Disposition: attachment;");
    lines.push_back("      filename=\"" + name + "\"");
    lines.push_back("");
    return lines;
  }

  std::string dir_;
  std::vector<Attachment*> attachments_;
  Status status_ = 0;
};

// A null list still has to end the multipart message, so the closing delimiter goes out with no
// part before it.
TEST_F(AttachmentParts, EmptyListGivesOnlyTheClosingDelimiter) {
  EXPECT_EQ(run(), (std::vector<std::string>{"--NEXTPART--", ""}));
  EXPECT_EQ(status_, 0);
}

TEST_F(AttachmentParts, TextPartWithItsHeadersAndBody) {
  attach("notes.txt", "hello world\n", "notes.txt");
  std::vector<std::string> expected = part_headers("text/plain", "utf-8", "notes.txt", "7bit");
  expected.insert(expected.end(), {"hello world", "", "--NEXTPART--", ""});
  EXPECT_EQ(run(), expected);
  EXPECT_EQ(status_, 0);
  // The attachment was given neither value: the writer stores the charset and the type it settled
  // on in the record, besides sending them.
  EXPECT_EQ(std::string(attachments_[0]->charset), "utf-8");
  EXPECT_EQ(std::string(attachments_[0]->content_type), "text/plain");
}

TEST_F(AttachmentParts, CharsetWithoutANameIsAnnouncedAsLatin1) {
  // The replacement reports success with a name of length 0, so the writer cannot take the missing
  // name for a failed call. The unary plus turns the lambda into a function pointer, without which
  // the template could not deduce the function type.
  host().set_service_fn(21, 13,
                        +[](int32_t, const void*, int32_t, int32_t, const char** name,
                            int32_t* name_len) -> int32_t {
                          *name = "";
                          *name_len = 0;
                          return 0;
                        });
  attach("notes.txt", "one line\n", "notes.txt");
  std::vector<std::string> expected =
      part_headers("text/plain", "\"iso-8859-1\"", "notes.txt", "7bit");
  expected.insert(expected.end(), {"one line", "", "--NEXTPART--", ""});
  EXPECT_EQ(run(), expected);
}

// A line of 72 base64 characters carries 54 bytes. So 108 bytes make two full lines, 55 bytes make
// one full line and a single byte padded to 4 characters, and an empty file makes no line at all.
// The test bytes run from 255 down to 148.
TEST_F(AttachmentParts, BinaryFilesGoAsBase64LinesOf72) {
  std::string bytes;
  for (int i = 0; i < 108; ++i) bytes += static_cast<char>(255 - i);
  struct Case {
    size_t size;
    std::vector<size_t> line_sizes;
  } cases[] = {{108, {72, 72}}, {55, {72, 4}}, {0, {}}};
  for (const Case& c : cases) {
    for (Attachment* a : attachments_) delete a;
    attachments_.clear();
    attach("pic.gif", bytes.substr(0, c.size), "pic.gif", "image/gif");
    std::vector<std::string> lines = run();
    ASSERT_EQ(status_, 0);
    std::vector<std::string> headers = part_headers("image/gif", nullptr, "pic.gif", "base64");
    // The 3 are the empty line after the body, the closing delimiter and the empty last element of
    // wire_lines. The count is asserted first because the iterator ranges below would run past the
    // end of a shorter result.
    ASSERT_EQ(lines.size(), headers.size() + c.line_sizes.size() + 3);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + headers.size()), headers);
    std::vector<std::string> body(lines.begin() + headers.size(),
                                  lines.begin() + headers.size() + c.line_sizes.size());
    for (size_t i = 0; i < body.size(); ++i) EXPECT_EQ(body[i].size(), c.line_sizes[i]);
    EXPECT_EQ(decode_lines(body), bytes.substr(0, c.size));
    EXPECT_EQ(lines[lines.size() - 3], "");
    EXPECT_EQ(lines[lines.size() - 2], "--NEXTPART--");
  }
}

// Lines of up to 998 bytes go out as they are, dotted, a CR LF ending a line as its line end; a
// file with a longer line or a CR inside a line goes as base64 of its lines, which decodes to
// the file's text whole.
TEST_F(AttachmentParts, TextRecordsGoWholeAsLinesOrAsBase64) {
  // The first line is exactly at the limit of 998. The lines "." and ".x" each gain a dot, and the
  // CR before the last LF must not show up as part of "crlf". With no shown name, the headers
  // carry the full path.
  attach("long.log", std::string(998, 'r') + "\n.\n.x\ncrlf\r\n", "", "text/x-log");
  std::vector<std::string> lines = run();
  ASSERT_EQ(status_, 0);
  std::string path = dir_ + "/long.log";
  std::vector<std::string> headers = part_headers("text/x-log", "utf-8", path, "7bit");
  std::vector<std::string> body(lines.begin() + headers.size(), lines.end());
  EXPECT_EQ(body, (std::vector<std::string>{std::string(998, 'r'), "..", "..x", "crlf", "",
                                            "--NEXTPART--", ""}));

  // The first text is over the line limit, and its ".x" decodes without an added dot, since dots
  // are doubled only for lines sent as they are. In the others a CR inside a line survives, a lone
  // LF becomes CR LF, and an existing CR LF is not doubled: of the CRs in the third text only the
  // one right before LF belongs to the line end.
  struct Case {
    std::string text, decoded;
  } cases[] = {
      {std::string(2000, 'r') + "\n.x\n", std::string(2000, 'r') + "\r\n.x\r\n"},
      {"progress 10%\rprogress 20%\ncrlf\r\n", "progress 10%\rprogress 20%\r\ncrlf\r\n"},
      {"\r\rtwo\r\n", "\r\rtwo\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    for (Attachment* a : attachments_) delete a;
    attachments_.clear();
    attach("long.log", c.text, "", "text/x-log");
    lines = run();
    ASSERT_EQ(status_, 0);
    headers = part_headers("text/x-log", "utf-8", path, "base64");
    // Guards the range below, which leaves out the three closing elements.
    ASSERT_GE(lines.size(), headers.size() + 3);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + headers.size()), headers);
    std::vector<std::string> encoded(lines.begin() + headers.size(), lines.end() - 3);
    // 76 characters is the MIME limit for an encoded line.
    for (const std::string& line : encoded) EXPECT_LE(line.size(), 76u);
    EXPECT_EQ(decode_lines(encoded), c.decoded);
  }
}

TEST_F(AttachmentParts, TypesAndEncodingsDecideTheBodyMode) {
  // Without a type and with an unknown extension: text/plain.
  attach("readme.qqq", "a\n");
  // Bytes above 127 in the protocol encoding: 8bit.
  attach("caf.txt", "caf\xC3\xA9\n", "caf.txt");
  // An output encoding from 1 to 25: one base64 stream of the converted lines.
  Attachment* latin = attach("latin.txt", "na\xC3\xAFve\nline two\n", "latin.txt");
  latin->outencoding_id = 1;
  // Joining the lines with LF lets one search cover several neighbouring header lines, so their
  // order is checked as well as their presence.
  std::string all;
  for (const std::string& line : run()) all += line + "\n";
  ASSERT_EQ(status_, 0);
  EXPECT_NE(all.find("Content-Type: text/plain;\n      charset=utf-8;\n      name=\"" + dir_ +
                     "/readme.qqq\"\nContent-Transfer-Encoding: 7bit\n"),
            std::string::npos);
  EXPECT_NE(all.find("name=\"caf.txt\"\nContent-Transfer-Encoding: 8bit\n"), std::string::npos);
  EXPECT_NE(all.find("charset=iso-8859-1;\n      name=\"latin.txt\"\nContent-Transfer-Encoding: base64\n"),
            std::string::npos);
  // 22 is the length of the text searched for: 20 characters of filename="latin.txt" and two line
  // feeds. The body therefore starts right after the headers and ends at the next empty line.
  size_t start = all.find("filename=\"latin.txt\"\n\n") + 22;
  size_t end = all.find("\n\n", start);
  std::vector<std::string> base64_lines = wire_lines(all.substr(start, end - start));
  std::string joined;
  for (const std::string& l : base64_lines) joined += l;
  std::string text;
  // Line feeds still in the pieces are dropped, so the decoder gets the whole body as one string.
  // That it decodes shows a single stream, without padding between the converted lines.
  for (char c : joined) {
    if (c != '\n') text += c;
  }
  // The two bytes C3 AF of the UTF-8 text have become the single Latin-1 byte EF, and each LF has
  // become CR LF.
  EXPECT_EQ(decode_lines({text}), "na\xEFve\r\nline two\r\n");
}

TEST_F(AttachmentParts, OpenFailureLogsThePathAndStopsTheWalk) {
  Attachment* missing = attach("gone.txt", "x\n", "gone.txt");
  // attach() always creates the file, so it is removed again to make the open fail.
  std::remove(missing->file);
  attach("next.txt", "y\n", "next.txt");
  run();
  EXPECT_NE(status_, 0);
  // The second file exists and could be sent. Neither it nor the closing delimiter may follow, so
  // that the message cannot look complete to the receiver.
  EXPECT_EQ(sent().find("next.txt"), std::string::npos);
  EXPECT_EQ(sent().find("--NEXTPART--"), std::string::npos);
  ASSERT_FALSE(host().log().empty());
  EXPECT_EQ(host().log().back().group, 683);
  EXPECT_EQ(host().log().back().number, 15);
  EXPECT_NE(host().log().back().text.find("gone.txt"), std::string::npos);
}

// The text is 790 bytes long (10 lines of 7 bytes and 90 of 8), so a reply set at 400 comes while
// lines are still waiting. Stopping the part must also stop the walk, which is why the second file
// is looked for too.
TEST_F(AttachmentParts, AFailureReplyStopsThePart) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "line " + std::to_string(i) + "\n";
  attach("many.txt", text, "many.txt");
  attach("after.txt", "z\n", "after.txt");
  wire().reply = "552 5.3.4 message too big\r\n";
  wire().reply_after = 400;
  run();
  EXPECT_EQ(status_, RC_SMTPBUSY);
  EXPECT_EQ(sent().find("line 99"), std::string::npos);
  EXPECT_EQ(sent().find("after.txt"), std::string::npos);
}

// A long text part: past its first block's worth its lines are gathered, with their dots, and
// arrive line for line; a failure reply that arrives meanwhile still stops the part.
TEST_F(AttachmentParts, ALongTextPartKeepsEveryLineAndItsLooks) {
  // Every thousandth line (999, 1999 and so on to 7999) starts with a dot, which gives eight lines
  // that must arrive with it doubled, spread over the whole text.
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; i < 8000; ++i) {
    std::string line = (i % 1000 == 999 ? ".dotted " : "line ") + std::to_string(i) + " of the log";
    text += line + "\n";
    expected.push_back(line[0] == '.' ? "." + line : line);
  }
  attach("big.log", text, "big.log");
  std::vector<std::string> lines = run();
  ASSERT_EQ(status_, 0);
  size_t start = part_headers("text/plain", "utf-8", "big.log", "7bit").size();
  ASSERT_EQ(lines.size(), start + expected.size() + 3);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + start, lines.begin() + start + expected.size()),
            expected);
  EXPECT_EQ(lines[start + expected.size()], "");
  EXPECT_EQ(lines[start + expected.size() + 1], "--NEXTPART--");

  // Copied before the second run, because run() clears what was sent. The full body takes 174922
  // bytes on the wire, so a reply at 100000 falls inside it and the bound of 170000 lies below a
  // complete send.
  std::string whole = sent();
  wire().reply = "552 5.3.4 message too big\r\n";
  wire().reply_after = 100000;
  run();
  EXPECT_EQ(status_, RC_SMTPBUSY);
  expect_cut_short(whole, 170000);
}

TEST_F(AttachmentParts, NamesWithControlCharactersAreRefused) {
  // Sent as written, the CR LF in this name would end the header line and start a further header.
  attach("ok.txt", "x\n", "evil\r\nContent-Type: text/html");
  buffer_.attachments = attachments_[0];
  EXPECT_EQ(resolve(12), RC_BADVALUE);
  // Only the first 6 bytes are replaced; the rest of the old name, with its CR LF, stays in the
  // field. The name is accepted because the length decides what belongs to it.
  attachments_[0]->mail_name_len = 6;
  std::memcpy(attachments_[0]->mail_name, "ok.txt", 6);
  EXPECT_EQ(resolve(12), 0);
}

// The RFC 2231 value of a name that needs it: one filename* parameter when it fits a section,
// else sections numbered from 0, never a second unnumbered filename* (which readers would take
// as a second name). Names whose encoded form is just under, at and just over a section.
TEST_F(AttachmentParts, AnEncodedNameIsOneParameterOrNumberedSections) {
  // Undoes percent encoding: "%22" becomes a quote and other characters pass unchanged. An escape
  // at the very end is still decoded, and a cut one stays as it is, which makes the final
  // comparison fail.
  auto unhex = [](const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  // A single parameter line has 23 characters before the name: 6 spaces, filename*= and utf-8''. A
  // quote encodes to 3 characters, the other two prefixes to 6. The whole line would thus be 66 to
  // 78 characters for the first and 69 to 81 for the others, around the 78 allowed below.
  for (int plain = 40; plain <= 52; ++plain) {
    for (const std::string& odd : {std::string("\""), std::string("\";"), std::string("ü")}) {
      const std::string name = odd + std::string(static_cast<size_t>(plain), 'n');
      SCOPED_TRACE(name);
      for (Attachment* a : attachments_) delete a;
      attachments_.clear();
      attach("notes.txt", "x\n", name);
      std::vector<std::string> lines = run();
      ASSERT_EQ(status_, 0);
      auto at = std::find(lines.begin(), lines.end(), "Content-Disposition: attachment;");
      ASSERT_NE(at, lines.end());
      std::vector<std::string> values;
      // Whatever stands between the disposition line and the empty line belongs to the file name,
      // so an unexpected extra parameter would be caught too.
      for (++at; at != lines.end() && !at->empty(); ++at) values.push_back(*at);
      std::string joined;
      for (size_t k = 0; k < values.size(); ++k) {
        const std::string& line = values[k];
        EXPECT_LE(line.size(), 78u);
        // The number of lines decides the form expected: one line must be unnumbered, several must
        // count up from 0 without a gap.
        std::string keyword = values.size() == 1 ? "      filename*="
                                                 : "      filename*" + std::to_string(k) + "*=";
        ASSERT_EQ(line.compare(0, keyword.size(), keyword), 0) << line;
        std::string value = line.substr(keyword.size());
        // A semicolon joins a section to the next one; the last section has none.
        if (k + 1 < values.size()) {
          ASSERT_EQ(value.back(), ';');
          value.pop_back();
        }
        // The charset prefix appears once, in the first section, and applies to the sections after
        // it.
        if (k == 0) {
          ASSERT_EQ(value.compare(0, 7, "utf-8''"), 0);
          value = value.substr(7);
        }
        // Each section is decoded on its own before joining, so an escape split between two
        // sections would not come out as the original byte.
        joined += unhex(value);
      }
      EXPECT_EQ(joined, name);
    }
  }
}

// Every allocation of the three writers failing in turn: each run ends with a status or
// succeeds, and gives back every block and every file reference.
TEST_F(AttachmentParts, EveryAllocationFailureUnwinds) {
  attach("notes.txt", "a line\n", "notes.txt");
  attach("pic.gif", std::string(100, '\x01'), "pic.gif", "image/gif");
  buffer_.fields.to = keep("'ann@example.org'");
  buffer_.fields.from = keep("boss@example.org");
  buffer_.fields.subject = keep("Subject with words");
  buffer_.fields.attach = keep("x");
  buffer_.attachments = attachments_[0];
  add_line("body");
  bool succeeded = false;
  uint64_t failed_runs = 0;
  // Each round lets one later allocation fail. When n exceeds the number of allocations a full run
  // makes, nothing fails and the loop ends; the bound of 200 stops it if that never happens.
  for (uint64_t n = 1; n < 200 && !succeeded; ++n) {
    int64_t before = host().live_blocks();
    // fail_at is an absolute allocation number, so the count reached so far is added. With 50
    // allocations made and n = 3, number 53 fails.
    host().clock().fail_at = host().clock().allocations + n;
    Status rc = resolve(12);
    // The calls run in the order of a real send and stop at the first failure, leaving that call
    // to release whatever it had taken.
    if (rc == 0) rc = vxe_add_header(&buffer_, &session_);
    if (rc == 0) rc = smtp_send_mime_and_body(&file_, &buffer_, &session_);
    if (rc == 0) rc = vxe_process_attach(buffer_.attachments, &session_);
    // Switched off before the checks, so that no later allocation outside the writers can hit the
    // failure.
    host().clock().fail_at = 0;
    EXPECT_EQ(host().live_blocks(), before) << "allocation " << n;
    EXPECT_EQ(wire().assigned, 0) << "allocation " << n;
    succeeded = rc == 0;
    if (!succeeded) {
      // Any other status would mean that the lack of memory was taken for something else on its
      // way up.
      EXPECT_EQ(rc, RC_NOMEM) << "allocation " << n;
      ++failed_runs;
    }
  }
  EXPECT_TRUE(succeeded);
  // Keeps the test from passing emptily, as it would if an early round succeeded because the
  // failure was never reached.
  EXPECT_GE(failed_runs, 10u);  // every per-line buffer of every writer was among them
}

TEST_F(AttachmentParts, ReadErrorsAndUnusableInputEncodingsAreFailures) {
  // The first read of the file succeeds, so the part has begun when the error comes. The status
  // must be the device's own, not a general one.
  real_open = host().set_service_fn<OpenFn>(30, 207, &open_failing_later);
  attach("binary.gif", std::string(200, 'b'), "binary.gif", "image/gif");
  run();
  EXPECT_EQ(status_, DEVICE_ERROR);
  EXPECT_EQ(sent().find("--NEXTPART--"), std::string::npos);
  // The real open is put back, so that the second half fails for its encoding and not for a read.
  host().set_service_fn<OpenFn>(30, 207, real_open);

  for (Attachment* a : attachments_) delete a;
  attachments_.clear();
  Attachment* odd = attach("odd.txt", "x\n", "odd.txt");
  odd->outencoding_id = 12;
  odd->encoding_id = 999;
  run();
  EXPECT_EQ(status_, RC_BADVALUE);
}

TEST_F(AttachmentParts, CharsetNamesTooLongForAWordAreRefused) {
  host().set_service_fn(21, 13,
                        +[](int32_t, const void*, int32_t, int32_t, const char** name,
                            int32_t* name_len) -> int32_t {
                          // Static because only a pointer to the name is handed out, and the
                          // caller uses it after this function has returned.
                          static const std::string long_name(63, 'c');
                          *name = long_name.data();
                          *name_len = 63;
                          return 0;
                        });
  // Both users of the name must refuse it: the resolving of the message fields here, and the part
  // writer, which asks for the name of a text file itself.
  EXPECT_EQ(resolve(12), RC_BADVALUE);
  attach("notes.txt", "x\n", "notes.txt");
  run();
  EXPECT_EQ(status_, RC_BADVALUE);
}

}  // namespace
}  // namespace qor::test

namespace qor::test {
namespace {

// NEXTPART unless the text holds its delimiter; then NEXTPART_ and 32 digits that no text can
// be written to hold (every candidate held by the body is no way to exhaust it).
TEST_F(AttachmentParts, TheBoundaryAvoidsDelimitersHeldByTheText) {
  struct Case {
    const char* name;
    std::vector<std::string> body;
    std::string file;  // content of a text attachment
    std::string type;  // its type ("" from the extension)
    bool random;
  };
  std::vector<std::string> exhausting;
  // Adding 100 and dropping the first digit gives two digits throughout: k = 7 becomes 107 and
  // then "07". The body thus holds the endings 00 to 99.
  for (int k = 0; k < 100; ++k) exhausting.push_back("--NEXTPART_" + std::to_string(100 + k).substr(1));
  exhausting.push_back("--NEXTPART");
  // The near misses with a space or a single hyphen must not count as delimiters. "---nextpart--"
  // must, as it holds the delimiter from its second character on in other letter case. The binary
  // file may hold it, because base64 text has no hyphen.
  const Case cases[] = {
      {"plain text", {"hello", "-- NEXTPART", "-NEXTPART"}, "--NEXT PART\n", "", false},
      {"in the body", {"--NEXTPART"}, "notes\n", "", true},
      {"in a file, any case", {"hi"}, "x\n---nextpart--\n", "", true},
      {"every old candidate held", exhausting, "--NEXTPART\n", "", true},
      {"binary file not looked at", {"hi"}, "--NEXTPART\n", "image/gif", false},
  };
  std::string last_random;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_message();
    for (Attachment* a : attachments_) delete a;
    attachments_.clear();
    for (const std::string& line : c.body) add_line(line);
    attach("notes.txt", c.file, "notes.txt", c.type);
    buffer_.fields.attach = keep("notes.txt");
    buffer_.attachments = attachments_[0];
    ASSERT_EQ(resolve(12), 0);
    // Discards the boundary preset by SetUp, so that the one examined below can only come from
    // smtp_prepare_parts.
    session_.boundary_len = 0;
    ASSERT_EQ(smtp_prepare_parts(&buffer_, &session_), 0);
    const std::string b(session_.boundary, static_cast<size_t>(session_.boundary_len));
    if (c.random) {
      // Nine characters of "NEXTPART_" and 32 hexadecimal digits.
      ASSERT_EQ(b.size(), 41u);
      EXPECT_EQ(b.substr(0, 9), "NEXTPART_");
      EXPECT_EQ(b.find_first_not_of("0123456789abcdef", 9), std::string::npos);
      // Two messages in a row must not get the same digits; a fixed or predictable ending could be
      // written into a text beforehand.
      EXPECT_NE(b, last_random);
      last_random = b;
    } else {
      EXPECT_EQ(b, "NEXTPART");
    }
    sent().clear();
    ASSERT_EQ(smtp_send_mime_and_body(&file_, &buffer_, &session_), 0);
    ASSERT_EQ(vxe_process_attach(buffer_.attachments, &session_), 0);
    std::vector<std::string> lines = wire_lines(sent());
    EXPECT_EQ(lines[1], "Content-Type: multipart/mixed; boundary=\"" + b + "\"");
    int delimiters = 0, closings = 0;
    for (const std::string& line : lines) {
      // A comparison adds 0 or 1. One delimiter opens the body and one the attachment, so a count
      // above 2 would mean that the text itself holds the chosen boundary.
      delimiters += line == "--" + b;
      closings += line == "--" + b + "--";
    }
    EXPECT_EQ(delimiters, 2) << sent();
    EXPECT_EQ(closings, 1);
  }
  // A file that cannot be opened is refused by the reading before anything is sent, once.
  reset_message();
  Attachment* gone = attach("gone.txt", "");
  std::remove(std::string(gone->file, static_cast<size_t>(gone->file_len)).c_str());
  buffer_.fields.attach = keep("gone.txt");
  buffer_.attachments = attachments_[0];
  ASSERT_EQ(resolve(12), 0);
  host().clear_log();
  sent().clear();
  EXPECT_NE(smtp_prepare_parts(&buffer_, &session_), 0);
  // One entry shows that the failure is reported by a single place, not again by each caller on
  // the way up.
  EXPECT_EQ(host().log().size(), 1u);
  EXPECT_EQ(sent(), "");
}

// A text file changed between the reading before the connection and the send: its growth is
// never sent; a file changed in place or cut short ends the part with message 683/40 (the
// session then leaves the message without its final dot); and a change that would bring a
// delimiter of the plain boundary is stopped before that line is sent, even when it hashes
// as the reading did.
TEST_F(AttachmentParts, AFileChangedSinceItsReadingIsNeverSentAsChanged) {
  // Records of 8 and 10 bytes. The replacements "bbbbbXbbbb", "altered!" and "--NEXTPART" keep
  // these lengths, so a comparison of sizes alone would not notice those changes.
  const std::string original = "aaaaaaaa\nbbbbbbbbbb\n";
  struct Case {
    const char* what;
    std::string changed;
    bool forge_hash;  // the reading's hash made that of the changed records (a collision)
    bool refused;
  } cases[] = {
      {"grown", original + "--NEXTPART\nContent-Type: text/html\n\nforged\n", false, false},
      {"changed in place", "aaaaaaaa\nbbbbbXbbbb\n", false, true},
      {"cut short", "aaaaaaaa\n", false, true},
      {"a delimiter with the same hash", "altered!\n--NEXTPART\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_message();
    for (Attachment* a : attachments_) delete a;
    attachments_.clear();
    add_line("hi");
    Attachment* a = attach("notes.txt", original, "notes.txt");
    buffer_.fields.attach = keep("notes.txt");
    buffer_.attachments = a;
    ASSERT_EQ(resolve(12), 0);
    ASSERT_EQ(smtp_prepare_parts(&buffer_, &session_), 0);
    // The last case needs the plain boundary, since its forged line is a delimiter only for that
    // one.
    ASSERT_EQ(std::string(session_.boundary, static_cast<size_t>(session_.boundary_len)), "NEXTPART");
    // Overwrites the file after smtp_prepare_parts has read it and before the send opens it again,
    // which is the moment under test.
    std::ofstream(std::string(a->file, static_cast<size_t>(a->file_len)), std::ios::binary)
        << c.changed;
    // The stored hash is replaced by that of the altered records, so the comparison of hashes
    // finds no difference. Only a check of each line for the delimiter can still stop this file.
    if (c.forge_hash) {
      smtp_content::RecordHash forged;
      forged.add("altered!", 8, false);
      forged.add("--NEXTPART", 10, false);
      a->scan_hash = forged.value();
    }
    host().clear_log();
    sent().clear();
    ASSERT_EQ(smtp_send_mime_and_body(&file_, &buffer_, &session_), 0);
    Status rc = vxe_process_attach(buffer_.attachments, &session_);
    std::vector<std::string> lines = wire_lines(sent());
    // The two are the message's own delimiters, for the body and for the attachment. This holds
    // for refused files as well, since their part has already been opened when the change is
    // found.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "--NEXTPART"), 2) << sent();
    EXPECT_EQ(sent().find("forged"), std::string::npos);
    if (c.refused) {
      EXPECT_EQ(rc, RC_BADVALUE);
      ASSERT_EQ(host().log().size(), 1u);
      EXPECT_EQ(host().log()[0].number, 40);
      // Without the closing delimiter the receiver cannot take the message as complete.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "--NEXTPART--"), 0);
    } else {
      EXPECT_EQ(rc, 0);
      // The file that only grew is sent up to the end of what was read before, including its last
      // original line.
      EXPECT_NE(std::find(lines.begin(), lines.end(), "bbbbbbbbbb"), lines.end());
    }
  }
}

}  // namespace
}  // namespace qor::test
