// RecordReader: read(2) in blocks of 1 MiB, records found with memchr and handed out in place;
// only the piece of a record cut by the end of a block is moved, once.
#include "record_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace qormail {

RecordReader::RecordReader(size_t block_size)
    : fd_(STDIN_FILENO), owned_(false), block_(new char[block_size]), capacity_(block_size) {}

RecordReader::RecordReader(const std::string& path, size_t block_size)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), owned_(true),
      block_(new char[block_size]), capacity_(block_size) {}

RecordReader::~RecordReader() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

bool RecordReader::refill() {
  if (at_end_ || failed_ || fd_ < 0) return false;
  if (start_ > 0) {
    std::memmove(block_.get(), block_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == capacity_) {
    size_t larger = capacity_ * 2;
    std::unique_ptr<char[]> grown(new (std::nothrow) char[larger]);
    if (!grown) {
      failed_ = true;
      errno = ENOMEM;  // a line longer than the memory left
      return false;
    }
    std::memcpy(grown.get(), block_.get(), end_);
    block_ = std::move(grown);
    capacity_ = larger;
  }
  for (;;) {
    ssize_t got = ::read(fd_, block_.get() + end_, capacity_ - end_);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
      return true;
    }
    if (got == 0) {
      at_end_ = true;
      return false;
    }
    if (errno != EINTR) {
      failed_ = true;
      return false;
    }
  }
}

std::optional<std::string_view> RecordReader::next() {
  // Each pass either finds a line feed, reads more bytes, or ends the input.
  for (;;) {
    char* base = block_.get();
    auto* feed = static_cast<char*>(
        std::memchr(base + start_ + scanned_, '\n', end_ - start_ - scanned_));
    size_t size;
    if (feed != nullptr) {
      size = static_cast<size_t>(feed - (base + start_));
    } else {
      scanned_ = end_ - start_;
      if (refill()) continue;
      if (failed_ || end_ == start_) return std::nullopt;
      size = end_ - start_;  // the last line, without its line feed
    }
    const char* line = base + start_;
    start_ += feed != nullptr ? size + 1 : size;
    scanned_ = 0;
    if (size > 0 && line[size - 1] == '\r') --size;
    return std::string_view(line, size);
  }
}

}  // namespace qormail
