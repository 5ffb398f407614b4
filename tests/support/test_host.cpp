// Test support: roots of this configuration and a host with the linked-in module.
#include "test_host.h"

#include <cstring>

#include <gtest/gtest.h>

#include "qor/identity.h"

namespace qor::test {

std::string build_root() { return QOR_BUILD_ROOT; }
std::string source_root() { return QOR_SOURCE_ROOT; }
std::string module_path() { return build_root() + "/lib/libqorvmail.so"; }

namespace {

// The module's tests always fill the blocks it does not ask zeroed, so code that relies on
// zeroes it never asked for shows.
kit::HostConfig with_filled_blocks(kit::HostConfig config) {
  config.fill_unzeroed_blocks = true;
  return config;
}

}  // namespace

ModuleHost::ModuleHost(kit::HostConfig config) : host_(with_filled_blocks(config)) {
  Status status = host_.attach_module(&mcn_main);
  EXPECT_EQ(status, 0);
  kit::set_fixed_host_name(host_, kTestHostName);
}

Name8::Name8(const char* text) {
  std::memset(bytes, ' ', 8);
  size_t n = std::strlen(text);
  std::memcpy(bytes, text, n > 8 ? 8 : n);
}

}  // namespace qor::test
