// The way out for a composed message: a buffered writer on a descriptor (the file in the
// outbox's tmp/, or the pipe to a sendmail program). A write the descriptor refuses throws
// OutputBroken with the system's error number, so composition stops at once.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qormailer {

class OutputBroken : public std::runtime_error {
 public:
  explicit OutputBroken(int error) : std::runtime_error("write failed"), error_(error) {}
  int error() const { return error_; }

 private:
  int error_;
};

class Output {
 public:
  explicit Output(int fd);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > capacity_) drain();
    if (bytes.size() > capacity_) {
      send(bytes);
    } else {
      buffer_.append(bytes.data(), bytes.size());
    }
  }
  void put(char c) {
    if (buffer_.size() == capacity_) drain();
    buffer_ += c;
  }
  // Writes what is buffered.
  void flush() { drain(); }

 private:
  void drain();
  void send(std::string_view bytes);

  int fd_;
  size_t capacity_;
  std::string buffer_;
};

}  // namespace qormailer
