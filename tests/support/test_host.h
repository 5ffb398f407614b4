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

// The host name every ModuleHost reports (wqshost), so that no test depends on how the machine
// running it is named or how quickly its resolver answers.
inline constexpr const char* kTestHostName = "client.qormail.test";

// A Host whose module is the one linked into the test program, with the fixed host name; blocks
// the module does not ask zeroed are filled with 0xA5.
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
