// What the fuzz targets share: a host with the module linked in (a fresh one per input, so no
// input sees what an earlier one left), the check that stops a run on a broken promise, and the
// count of the host's live blocks and misreleases that every input must bring back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qor/host.h"

namespace qor::fuzz {

// Stops the run with a message when `holds` is false; libFuzzer keeps the input.
inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// A host with the linked-in module, options for a delivery that never leaves the process, and
// its log kept from growing across the calls of one input.
class FuzzHost {
 public:
  explicit FuzzHost(kit::HostConfig config = {});
  kit::Host& host() { return host_; }
  kit::Host* operator->() { return &host_; }
  // Every block the module took since construction is given back, none of them twice.
  void check_all_given_back(const char* what) const;

 private:
  kit::Host host_;
  int64_t baseline_ = 0;
};

// The fuzz input as text, with a cap on its length so one input stays quick.
inline std::string input_text(const uint8_t* data, size_t size, size_t cap = 1 << 16) {
  return std::string(reinterpret_cast<const char*>(data), size < cap ? size : cap);
}

}  // namespace qor::fuzz
