// An address list walked by vxe_get_token or vxe_get_address, which edit the text they scan:
// the walk goes over a copy of the list, so the list itself is never changed.
#pragma once

#include <cstdint>

#include "frame/globals.h"
#include "mail/vxemail.h"
#include "util/util.h"

namespace qor {

class ListScan {
 public:
  // Copies `list` (a C string) into a block from `from`; ready() is false without memory.
  ListScan(const char* list, HostBlock::From from)
      : length_(wzstlen(list)), copy_(from, static_cast<uint32_t>(length_) + 1) {
    if (!copy_) return;
    copy_bytes(copy_.chars(), list, static_cast<size_t>(length_) + 1);
    cursor_ = copy_.chars();
    remaining_ = length_;
  }
  bool ready() const { return static_cast<bool>(copy_); }
  int32_t length() const { return length_; }
  // The most tokens the list can give: each takes at least one byte of it.
  int32_t most_tokens() const { return length_ + 1; }

  Status next_token(char* token, int32_t* token_len) {
    return vxe_get_token(&cursor_, &remaining_, token, token_len);
  }
  Status next_address(char* address, int32_t* address_len) {
    return vxe_get_address(&cursor_, &remaining_, address, address_len);
  }

 private:
  int32_t length_;
  HostBlock copy_;
  char* cursor_ = nullptr;
  int32_t remaining_ = 0;
};

}  // namespace qor
