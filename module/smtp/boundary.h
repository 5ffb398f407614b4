// The boundary of a multipart body. It is NEXTPART unless the text that goes out as lines (the
// body and the text attachments, as the reading before the connection took them) holds
// "--NEXTPART" in any letter case, which a reader would take for a part delimiter; then it is
// NEXTPART_ followed by 32 hexadecimal digits that depend on the time, on this process and on
// all the text read, so that no text can be written to hold it. Base64 lines never hold a "-".
#pragma once

#include <cstdint>

#include "access/records.h"
#include "smtp/smtp_session.h"

namespace qor {

// Looks at text a byte at a time, across calls, for "--NEXTPART" in any letter case, and mixes
// every byte into a value that seeds the random part.
class BoundaryScan {
 public:
  void feed(const char* bytes, int32_t n);
  bool holds_base() const { return base_held_; }
  uint64_t mix() const { return mix_; }

 private:
  int32_t matched_ = 0;  // bytes of "--NEXTPART" matched so far
  bool base_held_ = false;
  uint64_t mix_ = 0x9E3779B97F4A7C15ull;
};

// Puts the boundary the scan calls for into session->boundary and boundary_len.
void smtp_set_boundary(const BoundaryScan& scan, SmtpSession* session);

}  // namespace qor
