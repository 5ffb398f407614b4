// RecordReader: the records of qormail's input, one line each, read through a large stdio buffer.
//
// A record is the bytes up to the next line feed, without it; one carriage return before the
// line feed (or at the end of the input) is dropped as well. Empty lines are records of their
// own, bytes of any value (NUL included) stay in their record, and a last line without a line
// feed is a record too; an input that ends with a line feed has no empty record after it.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qormail {

class RecordReader {
 public:
  // Reads standard input.
  RecordReader();
  // Opens `path` for reading; `opened()` tells whether that worked (errno says why not).
  explicit RecordReader(const std::string& path);

  bool opened() const { return stream_ != nullptr; }
  // The next record, valid until the next call; nothing at the end of the input or on a read
  // error (`failed()` tells them apart).
  std::optional<std::string_view> next();
  bool failed() const;

 private:
  struct Closer {
    bool owned;
    void operator()(FILE* stream) const {
      if (owned) std::fclose(stream);
    }
  };
  struct Freer {
    void operator()(char* line) const { std::free(line); }
  };

  void use_large_buffer();

  std::unique_ptr<FILE, Closer> stream_;
  std::unique_ptr<char, Freer> line_;
  size_t capacity_ = 0;
};

}  // namespace qormail
