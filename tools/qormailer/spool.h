// A spool: bytes kept on disk instead of in memory, so that the size of a body or an attachment
// never decides how much memory qormailer needs. The file has no name from the start (O_TMPFILE,
// or unlinked the moment it is made), in the folder given (the outbox's tmp/), so nothing is
// left behind whatever ends the program. Bytes are appended through a buffer, then read back
// from the start in chunks as often as needed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "text_scan.h"

namespace qormailer {

class Spool {
 public:
  // Throws Failure (EXIT_CANT_CREATE) when no file can be made in the folder.
  explicit Spool(const std::string& folder);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Throws Failure (EXIT_CANT_CREATE) when the disk refuses the bytes.
  void append(std::string_view bytes);
  uint64_t size() const { return size_; }

  // Calls `each` with the bytes in order, in chunks of at most a mebibyte.
  void read(const std::function<void(std::string_view)>& each) const;

 private:
  void flush() const;

  std::string folder_;
  int fd_ = -1;
  uint64_t size_ = 0;
  mutable std::string pending_;  // appended, not yet written
};

// Spooled bytes with what a scan of exactly those bytes found.
struct SpooledText {
  std::unique_ptr<Spool> spool;
  TextScan scan;

  SpooledText() = default;  // no bytes, and no file either
  explicit SpooledText(const std::string& folder) : spool(std::make_unique<Spool>(folder)) {}
  void append(std::string_view bytes) {
    spool->append(bytes);
    scan.feed(bytes);
  }
};

// The folder for spools when there is no outbox: $TMPDIR, else /tmp.
std::string temporary_folder();

}  // namespace qormailer
