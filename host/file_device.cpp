// The ordinary-file device for reading: records of a file, as text lines without their line
// ends (record format 1) or as fixed records of the open block's record length, the last one
// shorter (format 2). Text lines are converted from the input encoding of open-block word 6 (a
// conversion target; 0 or -1 for the session's) to the session encoding, a copy when the two
// are the same; fixed records are the file's bytes as they stand, since a binary file must
// reach its reader unchanged. A line end is a line feed, or a carriage return and a line feed;
// a last line without one is still a record. No line is held longer than kLineCap bytes: a
// longer one is handed out in pieces, each but the last marked as continued by the read's
// indicator byte, so that no input grows the reader without bound. After the last record every
// read answers END_OF_FILE (0x801) with a valid pointer and length 0. Pipes and FIFOs are read
// from their capture, devices, sockets and folders refused (file_capture.h).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "devices.h"
#include "file_capture.h"
#include "internal.h"
#include "qor/host.h"
#include "services.h"

namespace qor::kit {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kLineCap = 1024 * 1024;  // bytes of one record of text, before conversion

// Whether the input encoding is one whose characters must not be cut (UTF-8, the session's).
bool utf8_input(int32_t from) { return from == 0 || from == -1 || from == 12; }

class OrdinaryFile : public DeviceFile {
 public:
  OrdinaryFile(int fd, std::string path, int32_t format, int32_t record_length, int32_t from)
      : fd_(fd),
        path_(std::move(path)),
        format_(format),
        record_length_(record_length),
        from_(from) {}
  ~OrdinaryFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status write(const char*, int32_t) override {
    Host::current()->set_inserts({"writing to " + path_ + ", which is open for reading"});
    return HOST_RC_FAILED;
  }

  Status read(char** record, int32_t* length) override {
    if (record == nullptr || length == nullptr) return HOST_RC_FAILED;
    record_.clear();
    if (format_ == 2) {
      // A fixed record is handed out where it lies in the read buffer, valid until the next read.
      size_t start = 0;
      size_t n = 0;
      Status status = next_fixed(&start, &n);
      *record = status == 0 ? buffer_.data() + start : record_.data();
      *length = static_cast<int32_t>(n);
      return status;
    }
    Status status = next_line();
    *record = record_.data();
    *length = static_cast<int32_t>(record_.size());
    return status;
  }

  bool continues() const override { return continues_; }

  Status close() override {
    int fd = fd_;
    fd_ = -1;
    return fd >= 0 && ::close(fd) != 0 ? HOST_RC_FAILED : 0;
  }

 private:
  // Makes at least one more byte available; false at the end of the file or on an error. The
  // unread bytes move to the front; the buffer only grows (a line longer than a chunk).
  bool fill() {
    if (at_end_ || failed_) return false;
    if (pos_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (buffer_.size() < end_ + kReadChunk) buffer_.resize(end_ + kReadChunk);
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data() + end_, kReadChunk);
    } while (n < 0 && errno == EINTR);
    if (n > 0) end_ += static_cast<size_t>(n);
    if (n < 0) {
      failed_ = true;
      Host::current()->write_log(1, 253, {path_ + ": " + std::strerror(errno)});
    }
    if (n == 0) at_end_ = true;
    return n > 0;
  }

  Status read_error() const { return failed_ ? HOST_RC_FAILED : END_OF_FILE; }

  Status next_line() {
    size_t searched = 0;  // bytes after pos_ already searched (fill() moves pos_, not them)
    size_t end;
    continues_ = false;
    for (;;) {
      // The line feed is looked for within kLineCap + 1 bytes only.
      size_t window = std::min(end_ - pos_, kLineCap + 1);
      const char* from = buffer_.data() + pos_ + searched;
      const void* found = std::memchr(from, '\n', window - searched);
      if (found != nullptr) {
        end = static_cast<size_t>(static_cast<const char*>(found) - buffer_.data());
        break;
      }
      searched = window;
      if (window > kLineCap) {  // a piece of a longer line, cut between characters
        end = pos_ + kLineCap;
        if (utf8_input(from_)) {
          while (end > pos_ + kLineCap - 3 && (static_cast<unsigned char>(buffer_[end]) & 0xC0) == 0x80) {
            --end;
          }
        }
        continues_ = true;
        break;
      }
      if (!fill()) {
        if (end_ == pos_) return read_error();
        end = end_;  // a last line without its line feed
        break;
      }
    }
    size_t next = end < end_ && !continues_ ? end + 1 : end;
    if (!continues_ && end > pos_ && buffer_[end - 1] == '\r' && end < end_) --end;
    const char* text = buffer_.data() + pos_;
    size_t n = end - pos_;
    pos_ = next;
    if (!convert_to_session(from_, text, n, record_)) {
      Host::current()->set_inserts({path_ + ": text not convertible to the session encoding"});
      return HOST_RC_FAILED;
    }
    return 0;
  }

  // The next fixed record: `n` bytes at `start` of the read buffer.
  Status next_fixed(size_t* start, size_t* n) {
    size_t want = static_cast<size_t>(record_length_);
    while (end_ - pos_ < want && fill()) {
    }
    size_t available = end_ - pos_;
    if (available == 0) return read_error();
    *start = pos_;
    *n = available < want ? available : want;
    pos_ += *n;
    return 0;
  }

  int fd_;
  std::string path_;
  int32_t format_;
  int32_t record_length_;
  int32_t from_;
  std::string buffer_;  // bytes [pos_, end_) are read and not yet taken
  size_t pos_ = 0;
  size_t end_ = 0;
  bool at_end_ = false;
  bool failed_ = false;
  bool continues_ = false;
  std::string record_;
};

}  // namespace

std::unique_ptr<DeviceFile> open_ordinary_file(const std::string& path, const OpenBlock& block,
                                               Status* status) {
  Host* host = Host::current();
  int32_t format = block.record_format == 0 ? 1 : block.record_format;
  if (format != 1 && format != 2) {
    host->set_inserts({path + ": record format " + std::to_string(format) + " is not known"});
    *status = HOST_RC_FAILED;
    return nullptr;
  }
  if (format == 2 && block.record_length <= 0) {
    host->set_inserts({path + ": fixed records need a record length"});
    *status = HOST_RC_FAILED;
    return nullptr;
  }
  if (format == 1 && !encoding_known(block.encoding)) {
    host->set_inserts({"encoding " + std::to_string(block.encoding)});
    *status = HOST_RC_UNKNOWN;
    return nullptr;
  }
  int fd = open_for_reading(path, (block.open_flags & OPEN_FLAG_FIRST_READING) != 0, status);
  if (fd < 0) return nullptr;
  *status = 0;
  return std::make_unique<OrdinaryFile>(fd, path, format, block.record_length, block.encoding);
}

}  // namespace qor::kit
