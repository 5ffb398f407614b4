// The ordinary-file device: text lines without their line ends, fixed records with a short last
// one, end of file as 0x801, the input conversion to the session encoding, refusals of what
// cannot be opened, and references and descriptors given back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device_support.h"
#include "qor/host.h"
#include "qor/host_resources.h"
#include "services.h"

namespace {

using namespace qor;
using namespace qor::kit;
using qor::test::TempDir;

// Eight blanks fill the whole width of a device name and select the ordinary-file device. Other
// names are padded to the same width, as "TAPE    " is further down.
const char kBlankDevice[] = "        ";

// Assigns a file reference of a generated name, opens it and reads every record.
struct FileReader {
  // Zero bytes ask yxrasgn for a generated name, which it writes here. The open and the
  // deassignment then find the reference by these eight bytes, which have no terminator.
  char name[8] = {};
  HostFile* file = nullptr;
  // Starts at a value that is not success, so a test asserting 0 cannot pass on a status that was
  // never set.
  Status open_status = -1;

  // The block is taken by value so that a temporary from text_block() has an address to hand to
  // yxropen. A constructor cannot use ASSERT_EQ, which returns from the function, so the open's
  // result is kept for the test to assert.
  FileReader(const std::string& path, OpenBlock block) {
    EXPECT_EQ(svc::yxrasgn(name, nullptr, kBlankDevice, path.data(),
                           static_cast<int32_t>(path.size()), nullptr),
              0);
    open_status = svc::yxropen(&file, name, nullptr, &block);
  }
  // The file is closed before its reference is deassigned. In the other order the deassignment
  // would close the file itself and yxclose would then answer HOST_RC_FAILED.
  ~FileReader() {
    if (file != nullptr) {
      EXPECT_EQ(svc::yxclose(file), 0);
    }
    EXPECT_EQ(svc::yxrdasg(name, nullptr), 0);
  }
  // The requested length is 0 for text lines and the record length for fixed records. It must be
  // set again before each read, because read replaces it with the length of the record found.
  std::vector<std::string> records(int32_t requested) {
    std::vector<std::string> out;
    // The bound turns a device that never reports its end into a test failure instead of an
    // endless loop.
    for (int i = 0; i < 1000; ++i) {
      char* record = nullptr;
      int32_t length = requested;
      char indicator = 0;
      Status status = file->read(file, &record, &length, &indicator);
      EXPECT_NE(record, nullptr);
      if (status == 0x801) {
        EXPECT_EQ(length, 0);
        // End of file stays the end of file.
        EXPECT_EQ(file->read(file, &record, &length, &indicator), 0x801);
        return out;
      }
      EXPECT_EQ(status, 0);
      // Copied by length, not as a C string: the fixed-record test has a zero byte at its very
      // start, which would otherwise cut the record to nothing.
      out.emplace_back(record, static_cast<size_t>(length));
    }
    ADD_FAILURE() << "no end of file";
    return out;
  }
};

// Encoding 0 stands for the session's own, so nothing is converted. Fields not set here are zero
// through the braces.
OpenBlock text_block(int32_t encoding = 0) {
  OpenBlock block{};
  block.open_flags = 0x1091 | 0x800000 | 0x4000;
  block.record_format = 1;
  block.encoding = encoding;
  return block;
}

// Shares the open flags of the text block; only the record format and length differ.
OpenBlock fixed_block(int32_t length) {
  OpenBlock block = text_block();
  block.record_format = 2;
  block.record_length = length;
  return block;
}

TEST(FileDevice, TextLinesWithoutTheirLineEnds) {
  TempDir dir;
  // Declared before the readers and so destroyed after them: their destructors still close and
  // deassign while the host is alive.
  Host host;
  // In "mixed" the CR goes with its LF, the blank line stays as an empty record, and "gamma"
  // counts although no line end follows it. A lone line feed is one empty record, while an empty
  // file has none.
  struct Case {
    const char* label;
    std::string content;
    std::vector<std::string> records;
  } cases[] = {
      {"mixed", "alpha\nbeta\r\n\ngamma", {"alpha", "beta", "", "gamma"}},
      {"empty", "", {}},
      {"one line feed", "\n", {""}},
      {"period", ".\n", {"."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FileReader reader(dir.file("t.txt", c.content), text_block());
    ASSERT_EQ(reader.open_status, 0);
    EXPECT_EQ(reader.records(0), c.records);
  }
  // A line far longer than one read of the file.
  std::string long_line(200000, 'x');
  FileReader reader(dir.file("long.txt", long_line + "\nend\n"), text_block());
  ASSERT_EQ(reader.open_status, 0);
  EXPECT_EQ(reader.records(0), (std::vector<std::string>{long_line, "end"}));
}

TEST(FileDevice, FixedRecordsWithAShortLastOne) {
  TempDir dir;
  Host host;
  std::string bytes;
  // The cast wraps the product to one byte: i = 38 gives 266, which is 256 + 10, a line feed.
  for (int i = 0; i < 120; ++i) bytes += static_cast<char>(i * 7);  // holds \n, \r and \0
  FileReader reader(dir.file("b.bin", bytes), fixed_block(54));
  ASSERT_EQ(reader.open_status, 0);
  // 120 bytes are 54 + 54 + 12, so the last record has length 12 and is not padded.
  EXPECT_EQ(reader.records(54), (std::vector<std::string>{bytes.substr(0, 54), bytes.substr(54, 54),
                                                          bytes.substr(108)}));
  FileReader empty(dir.file("e.bin", ""), fixed_block(54));
  EXPECT_TRUE(empty.records(54).empty());
}

TEST(FileDevice, TextIsConvertedToTheSessionEncoding) {
  TempDir dir;
  // The literals are split because a hex escape takes every hex digit that follows: "\xDFe" would
  // be read as one escape.
  const std::string path = dir.file("l.txt",
                                    "Gr\xFC\xDF"
                                    "e\n\xE9t\xE9\n");
  {
    Host host;  // UTF-8
    FileReader latin1(path, text_block(1));
    // Each byte above 0x7F becomes two in UTF-8, FC turning into C3 BC, so the first record grows
    // from 5 bytes to 7.
    EXPECT_EQ(latin1.records(0), (std::vector<std::string>{"Gr\xC3\xBC\xC3\x9F"
                                                           "e",
                                                           "\xC3\xA9t\xC3\xA9"}));
    // Not converted: no input encoding (the session's) reads the bytes as they are.
    FileReader same(path, text_block(0));
    EXPECT_EQ(same.records(0), (std::vector<std::string>{"Gr\xFC\xDF"
                                                         "e",
                                                         "\xE9t\xE9"}));
  }
  HostConfig config;
  config.session_encoding = 1;
  // The UTF-8 host ended with the block above. Here the input and the session have the same
  // encoding, so the bytes come through unchanged.
  Host latin1_host(config);
  FileReader copy(path, text_block(1));
  EXPECT_EQ(copy.records(0), (std::vector<std::string>{"Gr\xFC\xDF"
                                                       "e",
                                                       "\xE9t\xE9"}));
}

TEST(FileDevice, WhatCannotBeOpenedIsRefused) {
  TempDir dir;
  Host host;
  // Counted once the host exists, so a surplus at the end can only come from the refused calls.
  const int descriptors = qor::test::open_descriptors();
  // Assigning succeeds in all four cases, because these faults show only at the open. The unknown
  // encoding has a status of its own, HOST_RC_UNKNOWN.
  struct Case {
    const char* label;
    std::string path;
    OpenBlock block;
    Status status;
  } cases[] = {
      {"missing", dir.path() + "/none.txt", text_block(), HOST_RC_FAILED},
      {"directory", dir.path(), text_block(), HOST_RC_FAILED},
      {"unknown encoding", dir.file("a.txt", "a\n"), text_block(999), HOST_RC_UNKNOWN},
      {"fixed without length", dir.file("b.txt", "b"), fixed_block(0), HOST_RC_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    char name[8] = {};
    ASSERT_EQ(svc::yxrasgn(name, nullptr, kBlankDevice, c.path.data(),
                           static_cast<int32_t>(c.path.size()), nullptr),
              0);
    // A non-null start value proves that a refused open sets the pointer to null itself.
    HostFile* file = reinterpret_cast<HostFile*>(1);
    OpenBlock block = c.block;
    EXPECT_EQ(svc::yxropen(&file, name, nullptr, &block), c.status);
    EXPECT_EQ(file, nullptr);
    // A refused open leaves the reference assigned, so it still has to be given back for the final
    // count to be 0.
    EXPECT_EQ(svc::yxrdasg(name, nullptr), 0);
  }
  char name[8] = {};
  // An empty path and an unknown device are refused by the assignment itself. No reference comes
  // of it, which is why the deassignment below finds nothing.
  EXPECT_EQ(svc::yxrasgn(name, nullptr, kBlankDevice, "", 0, nullptr), HOST_RC_FAILED);
  EXPECT_EQ(svc::yxrasgn(name, nullptr, "TAPE    ", "x", 1, nullptr), HOST_RC_FAILED);
  EXPECT_EQ(svc::yxrdasg(name, nullptr), HOST_RC_UNKNOWN);
  EXPECT_EQ(live_device_references(host), 0);
  EXPECT_EQ(qor::test::open_descriptors(), descriptors);
}

TEST(FileDevice, ReferencesAndDescriptorsAreGivenBack) {
  TempDir dir;
  const std::string path = dir.file("a.txt", "a\nb\n");
  // Taken before the host starts and compared after it has ended, so it covers the host's own
  // descriptors too.
  const int descriptors = qor::test::open_descriptors();
  {
    Host host;
    char first[8], second[8];
    // Blanks and zero bytes must both be taken as a request for a generated name, and the two
    // names must differ.
    std::memset(first, ' ', 8);
    std::memset(second, 0, 8);
    ASSERT_EQ(svc::yxrasgn(first, nullptr, kBlankDevice, path.data(),
                           static_cast<int32_t>(path.size()), nullptr),
              0);
    ASSERT_EQ(svc::yxrasgn(second, nullptr, kBlankDevice, path.data(),
                           static_cast<int32_t>(path.size()), nullptr),
              0);
    EXPECT_NE(std::string(first, 8), std::string(8, ' '));
    EXPECT_NE(std::string(first, 8), std::string(second, 8));
    HostFile* a = nullptr;
    HostFile* b = nullptr;
    OpenBlock block = text_block();
    ASSERT_EQ(svc::yxropen(&a, first, nullptr, &block), 0);
    ASSERT_EQ(svc::yxropen(&b, second, nullptr, &block), 0);
    // The refusal leaves the first open of this reference as it was: the count below is still 2.
    // The pointer b is not used again, and its file is left open on purpose for the host to close.
    EXPECT_EQ(svc::yxropen(&b, second, nullptr, &block), HOST_RC_FAILED);  // already open
    EXPECT_EQ(open_device_files(host), 2);
    // Deassigning an open reference closes its file.
    EXPECT_EQ(svc::yxrdasg(first, nullptr), 0);
    EXPECT_EQ(open_device_files(host), 1);
    EXPECT_EQ(svc::yxclose(a), HOST_RC_FAILED);  // gone with its reference
    EXPECT_EQ(live_device_references(host), 1);
    // The host releases what is left when it ends.
  }
  EXPECT_EQ(qor::test::open_descriptors(), descriptors);
}

}  // namespace
