// RecordReader: getline(3) over a FILE* with a 256 KiB buffer, so a record costs one scan for
// its line feed and the input comes in with few reads.
#include "record_reader.h"

#include <cstdlib>

namespace qormail {

namespace {
constexpr size_t kInputBuffer = 256 * 1024;
}  // namespace

RecordReader::RecordReader() : stream_(stdin, Closer{false}) { use_large_buffer(); }

RecordReader::RecordReader(const std::string& path)
    : stream_(std::fopen(path.c_str(), "rb"), Closer{true}) {
  if (stream_) use_large_buffer();
}

void RecordReader::use_large_buffer() {
  // stdio allocates (and frees) the buffer itself; should that fail it keeps its own.
  std::setvbuf(stream_.get(), nullptr, _IOFBF, kInputBuffer);
}

std::optional<std::string_view> RecordReader::next() {
  char* line = line_.release();
  ssize_t length = ::getline(&line, &capacity_, stream_.get());
  line_.reset(line);
  if (length < 0) return std::nullopt;
  size_t size = static_cast<size_t>(length);
  if (size > 0 && line[size - 1] == '\n') --size;
  if (size > 0 && line[size - 1] == '\r') --size;
  return std::string_view(line, size);
}

bool RecordReader::failed() const { return std::ferror(stream_.get()) != 0; }

}  // namespace qormail
