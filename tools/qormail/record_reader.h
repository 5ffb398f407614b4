// RecordReader: the records of qormail's input, one line each, read in large blocks and handed
// out where they lie in the block.
//
// A record is the bytes up to the next line feed, without it; one carriage return before the
// line feed (or at the end of the input) is dropped as well. Empty lines are records of their
// own, bytes of any value (NUL included) stay in their record, and a last line without a line
// feed is a record too; an input that ends with a line feed has no empty record after it. A
// record longer than the block makes the block grow to hold it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qormail {

class RecordReader {
 public:
  static constexpr size_t kBlockSize = 1024 * 1024;

  // Reads standard input.
  explicit RecordReader(size_t block_size = kBlockSize);
  // Opens `path` for reading; `opened()` tells whether that worked (errno says why not).
  explicit RecordReader(const std::string& path, size_t block_size = kBlockSize);
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  bool opened() const { return fd_ >= 0; }
  // The next record, valid until the next call; nothing at the end of the input or on a read
  // error (`failed()` tells them apart; errno is ENOMEM when a line outgrew the memory left).
  std::optional<std::string_view> next();
  bool failed() const { return failed_; }

 private:
  // Moves the unread bytes to the front, grows the block when they fill it, and reads more.
  // False at the end of the input or on an error.
  bool refill();

  int fd_;
  bool owned_;
  std::unique_ptr<char[]> block_;
  size_t capacity_;
  size_t start_ = 0;  // the first unread byte
  size_t end_ = 0;    // one past the last byte read
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool at_end_ = false;
  bool failed_ = false;
};

}  // namespace qormail
