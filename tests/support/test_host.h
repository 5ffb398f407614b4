// Test support: a host with the module linked in (unit tests call the module's routines
// directly), the build and source roots, and small helpers for blank-padded names.
#pragma once

#include <string>

#include "frame/am_ops.h"
#include "qor/host.h"

namespace qor::test {

std::string build_root();
std::string source_root();
std::string module_path();  // the real libqorvmail.so of this configuration

// A Host whose module is the one linked into the test program.
class ModuleHost {
 public:
  explicit ModuleHost(kit::HostConfig config = {});
  kit::Host& host() { return host_; }
  kit::Host* operator->() { return &host_; }

 private:
  kit::Host host_;
};

// An eight-byte blank-padded reference name.
struct Name8 {
  char bytes[8];
  explicit Name8(const char* text);
  char* data() { return bytes; }
  std::string str() const { return std::string(bytes, 8); }
};

}  // namespace qor::test
