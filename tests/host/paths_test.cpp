// Path splitting (directory, name, extension, capacities) and expansion of environment
// references, with every expansion given back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qor/host.h"
#include "qor/host_resources.h"
#include "services.h"

namespace {

using namespace qor;
using namespace qor::kit;

TEST(Paths, SplitIntoDirectoryNameAndExtension) {
  Host host;
  // The last dot of the name starts the extension, so "archive.tar.gz" gives "gz". A leading dot
  // belongs to the name, and dots in the directory do not count. The slash before the name is
  // dropped except for the root, which stays "/".
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
    const char* ext;
  } cases[] = {
      {"report.pdf", "", "report", "pdf"},
      {"/tmp/data/notes", "/tmp/data", "notes", ""},
      {"/archive.tar.gz", "/", "archive.tar", "gz"},
      {"a/.profile", "a", ".profile", ""},
      {"dir.d/file", "dir.d", "file", ""},
      {"trailing.", "", "trailing", ""},
      {"dir/", "dir", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char dir[64], name[64], ext[64];
    // Set again for every case, since each length goes in as a capacity and comes back as the
    // length used.
    int32_t dir_len = 64, name_len = 64, ext_len = 64;
    std::string path = c.path;
    ASSERT_EQ(svc::hx_split_path(path.data(), static_cast<int32_t>(path.size()), dir, &dir_len,
                                 name, &name_len, ext, &ext_len),
              0);
    // Built from the returned length, so the check does not depend on a terminator.
    EXPECT_EQ(std::string(dir, static_cast<size_t>(dir_len)), c.dir);
    EXPECT_EQ(std::string(name, static_cast<size_t>(name_len)), c.name);
    EXPECT_EQ(std::string(ext, static_cast<size_t>(ext_len)), c.ext);
  }
}

TEST(Paths, SplitRespectsCapacitiesAndSkipsPartsNotWanted) {
  Host host;
  const std::string path = "/var/mail/summary.txt";
  // Exactly 7 and 3 bytes, with no room for a terminator: the call must succeed without writing
  // one.
  char name[7] = {}, ext[3] = {};
  int32_t name_len = 7, ext_len = 3;
  // No directory wanted; "summary" and "txt" fit exactly.
  ASSERT_EQ(svc::hx_split_path(path.data(), static_cast<int32_t>(path.size()), nullptr, nullptr,
                               name, &name_len, ext, &ext_len),
            0);
  EXPECT_EQ(std::string(name, 7), "summary");
  EXPECT_EQ(std::string(ext, 3), "txt");
  // One byte too few for "summary". ext_len still holds 3 from the call before, so only the name
  // fails to fit.
  name_len = 6;
  char guard[8] = "#######";
  EXPECT_EQ(svc::hx_split_path(path.data(), static_cast<int32_t>(path.size()), nullptr, nullptr,
                               guard, &name_len, ext, &ext_len),
            HOST_RC_FAILED);
  // A part that does not fit is not cut short: the buffer stays untouched.
  EXPECT_EQ(std::string(guard), "#######");
}

TEST(Paths, ExpandEnvironmentReferences) {
  Host host;
  setenv("QOR_T_ROOT", "/opt/qor", 1);
  setenv("QOR_T_EMPTY", "", 1);
  // Removed explicitly, in case the environment of the test run has it.
  unsetenv("QOR_T_UNSET");
  // Braces are needed where a letter follows the name, as in "${QOR_T_ROOT}x", while a dot ends
  // "$QOR_T_EMPTY" by itself. An empty variable expands to nothing, but an unset one is
  // HOST_RC_UNKNOWN. A dollar sign that starts no name stays as text.
  struct Case {
    const char* path;
    Status status;
    const char* expanded;
  } cases[] = {
      {"$QOR_T_ROOT/utilities/bin/qormailer", 0, "/opt/qor/utilities/bin/qormailer"},
      {"${QOR_T_ROOT}x/$QOR_T_EMPTY.y", 0, "/opt/qorx/.y"},
      {"cost $5 and $ alone and $", 0, "cost $5 and $ alone and $"},
      {"plain/path", 0, "plain/path"},
      {"$QOR_T_UNSET/bin", HOST_RC_UNKNOWN, nullptr},
      {"${QOR_T_ROOT", HOST_RC_FAILED, nullptr},
      {"${}", HOST_RC_FAILED, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string path = c.path;
    char* expanded = nullptr;
    int32_t length = -1;
    ASSERT_EQ(
        svc::hx_expand_path(path.data(), static_cast<int32_t>(path.size()), &expanded, &length),
        c.status);
    // A failed expansion hands out no block, so there is nothing to give back.
    if (c.status != 0) {
      EXPECT_EQ(expanded, nullptr);
      continue;
    }
    ASSERT_NE(expanded, nullptr);
    // The result is read as a C string, so it must end in a zero byte, which the length does not
    // count.
    EXPECT_EQ(std::string(expanded), c.expanded);
    EXPECT_EQ(length, static_cast<int32_t>(std::string(c.expanded).size()));
    EXPECT_EQ(svc::hx_expand_path_free(expanded), 0);
  }
  EXPECT_EQ(live_path_expansions(host), 0);
  // A block given back twice, or one not ours, is refused rather than freed.
  char* expanded = nullptr;
  int32_t length = 0;
  // A path without any reference still gets a block of its own that has to be given back.
  ASSERT_EQ(svc::hx_expand_path("x", 1, &expanded, &length), 0);
  EXPECT_EQ(live_path_expansions(host), 1);
  EXPECT_EQ(svc::hx_expand_path_free(expanded), 0);
  EXPECT_EQ(svc::hx_expand_path_free(expanded), HOST_RC_FAILED);
  // The environment belongs to the whole process, so the variables are removed for the tests that
  // follow.
  unsetenv("QOR_T_ROOT");
  unsetenv("QOR_T_EMPTY");
}

}  // namespace
