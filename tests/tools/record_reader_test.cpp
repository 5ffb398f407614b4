// qormail's input records: the table of inputs and the records each must give, read from a file
// with blocks of several sizes (so records are cut by the end of a block, and longer than a
// block), and from a pipe that delivers the input in small writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "record_reader.h"

namespace {

using qormail::RecordReader;

struct Case {
  const char* what;
  std::string input;
  std::vector<std::string> records;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"nothing", "", {}},
      {"one line", "abc\n", {"abc"}},
      {"no last line feed", "abc\ndef", {"abc", "def"}},
      {"empty lines", "\n\nx\n\n", {"", "", "x", ""}},
      {"CR LF and a lone CR at the end", "a\r\nb\r", {"a", "b"}},
      {"only one CR is dropped", "a\r\r\n", {"a\r"}},
      {"a CR inside stays", "a\rb\n", {"a\rb"}},
      {"NUL bytes stay", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      {"long lines", std::string(5000, 'x') + "\n" + std::string(3, 'y'),
       {std::string(5000, 'x'), "yyy"}},
  };
  return table;
}

std::vector<std::string> read_all(RecordReader& reader) {
  std::vector<std::string> records;
  // A missing record is the normal way out; the bound turns a reader that never ends into a failed
  // comparison instead of a hang.
  for (int guard = 0; guard < 100000; ++guard) {
    std::optional<std::string_view> record = reader.next();
    if (!record) break;
    records.emplace_back(*record);
  }
  // An empty result from next() stands for the end and for a read error alike, so the error flag
  // is looked at after the loop.
  EXPECT_FALSE(reader.failed());
  return records;
}

std::string temporary_file(const std::string& bytes) {
  char path[] = "/tmp/qor-records-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  return path;
}

TEST(RecordReader, FilesGiveTheirRecordsWhateverTheBlockSize) {
  for (const Case& c : cases()) {
    std::string path = temporary_file(c.input);
    // With blocks of one byte a CR and its LF always arrive in separate blocks, and the 5000-byte
    // line is longer than the 4096 block.
    for (size_t block : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096},
                         RecordReader::kBlockSize}) {
      SCOPED_TRACE(std::string(c.what) + ", block " + std::to_string(block));
      RecordReader reader(path, block);
      ASSERT_TRUE(reader.opened());
      EXPECT_EQ(read_all(reader), c.records);
    }
    std::remove(path.c_str());
  }
}

TEST(RecordReader, AStandardInputPipeGivesTheSameRecords) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Kept so that the process gets its own standard input back after each case.
    int saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    // Writing from a thread lets the input exceed what the pipe can hold, since the reader empties
    // it meanwhile. Closing the write end is what gives the reader its end of input.
    std::thread writer([&] {
      for (size_t at = 0; at < c.input.size(); at += 3) {  // small writes: short reads
        // The last piece may be shorter: "abc\n" goes out as 3 bytes and then 1.
        size_t n = c.input.size() - at < 3 ? c.input.size() - at : 3;
        if (::write(fds[1], c.input.data() + at, n) != static_cast<ssize_t>(n)) break;
      }
      ::close(fds[1]);
    });
    {
      // Without a path the reader takes standard input, here in blocks of 16 bytes.
      RecordReader reader(16);
      EXPECT_EQ(read_all(reader), c.records);
    }
    writer.join();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
  }
}

TEST(RecordReader, AMissingFileIsNotOpenedAndAFolderFails) {
  RecordReader missing(std::string("/nonexistent/qor-input"));
  EXPECT_FALSE(missing.opened());
  EXPECT_FALSE(missing.next());
  // A directory can be opened for reading, but reading it fails, so the error shows at next() and
  // not at opened().
  RecordReader folder(std::string("/tmp"));
  ASSERT_TRUE(folder.opened());
  EXPECT_FALSE(folder.next());
  EXPECT_TRUE(folder.failed());
}

}  // namespace
