// Content types by extension and extensions by content type, over the host kit's registry:
// found, cut to the caller's capacity, missing keys and values, values of another type, the
// prefix match of ct_to_ext, and every key handle given back.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "qor/registry.h"
#include "test_host.h"
#include "util/util.h"

namespace {

using qor::kit::Registry;
using qor::test::ModuleHost;

const std::string kTypes = Registry::kFileTypes;

struct Answer {
  int32_t found;
  std::string text;
  int32_t length;
  bool untouched;  // the buffer still holds its fill and the length its capacity
};

Answer lookup(int32_t (*fn)(const char*, int32_t, char*, int32_t*), const std::string& key,
              int32_t capacity = 64) {
  char out[256];
  std::memset(out, '#', sizeof out);
  int32_t length = capacity;
  int32_t found = fn(key.data(), static_cast<int32_t>(key.size()), out, &length);
  bool untouched = length == capacity && out[0] == '#';
  std::string text = found == 1 ? std::string(out, static_cast<size_t>(length)) : "";
  if (found == 1) {
    EXPECT_EQ(out[length], '\0');
  }
  return {found, text, length, untouched};
}

class ContentTypes : public ::testing::Test {
 protected:
  ModuleHost host_;
  Registry& registry_ = qor::kit::registry(host_.host());
  void TearDown() override { EXPECT_EQ(registry_.open_handles(), 0); }
};

TEST_F(ContentTypes, ExtensionToTypeFromTheHostTable) {
  // The same answers whether the host read /etc/mime.types or its built-in table.
  struct Case {
    const char* ext;
    const char* type;
  } cases[] = {{"pdf", "application/pdf"}, {"PDF", "application/pdf"}, {"gif", "image/gif"},
               {"jpg", "image/jpeg"},      {"html", "text/html"},      {"txt", "text/plain"},
               {"zip", "application/zip"}, {"json", "application/json"}};
  for (const Case& c : cases) {
    Answer a = lookup(&ext_to_ct, c.ext);
    EXPECT_EQ(a.found, 1) << c.ext;
    EXPECT_EQ(a.text, c.type) << c.ext;
  }
}

TEST_F(ContentTypes, ExtensionMissesLeaveTheOutputAlone) {
  registry_.set_value(kTypes + "\\bogus", "CONTENTTYPE", 1, "image/bogus");  // not text
  registry_.set_text(kTypes + "\\novalue", "OTHER", "x/y");
  for (const char* ext : {"nosuchext", "bogus", "novalue", ""}) {
    Answer a = lookup(&ext_to_ct, ext);
    EXPECT_EQ(a.found, 0) << ext;
    EXPECT_TRUE(a.untouched) << ext;
  }
  // A name that would not fit the key path is not cut down to a different key.
  registry_.set_text(kTypes + "\\" + std::string(1008, 'a'), "CONTENTTYPE", "x/long");
  EXPECT_EQ(lookup(&ext_to_ct, std::string(1008, 'a')).found, 1);
  EXPECT_EQ(lookup(&ext_to_ct, std::string(1008, 'a') + "b").found, 0);

  ASSERT_TRUE(registry_.remove_key(kTypes));
  EXPECT_EQ(lookup(&ext_to_ct, "pdf").found, 0);
  EXPECT_EQ(lookup(&ct_to_ext, "application/pdf").found, 0);
}

TEST_F(ContentTypes, AnswersAreCutToTheCapacity) {
  Answer a = lookup(&ext_to_ct, "pdf", 6);
  EXPECT_EQ(a.found, 1);
  EXPECT_EQ(a.text, "appli");
  EXPECT_EQ(a.length, 5);
  a = lookup(&ext_to_ct, "pdf", 1);
  EXPECT_EQ(a.found, 1);
  EXPECT_EQ(a.length, 0);
  EXPECT_TRUE(lookup(&ext_to_ct, "pdf", 0).untouched);  // no room even for the NUL
  EXPECT_EQ(lookup(&ext_to_ct, "pdf", 0).found, 0);
}

TEST_F(ContentTypes, TypeToExtensionMatchesOverTheShorterText) {
  ASSERT_TRUE(registry_.remove_key(kTypes));
  registry_.set_value(kTypes + "\\raw", "CONTENTTYPE", 1, "text/plain");  // not text: passed over
  registry_.set_text(kTypes + "\\TXT", "CONTENTTYPE", "text/plain");
  registry_.set_text(kTypes + "\\htm", "CONTENTTYPE", "text/html");
  registry_.set_text(kTypes + "\\PNG", "CONTENTTYPE", "image/png");
  struct Case {
    const char* type;
    int32_t found;
    const char* ext;
  } cases[] = {
      {"text/plain", 1, "txt"},
      {"TEXT/PLAIN; charset=utf-8", 1, "txt"},  // parameters do not stop the match
      {"text/html", 1, "htm"},
      {"text", 1, "txt"},  // a leading part matches the first value that begins with it
      {"image/png", 1, "png"},
      {"", 1, "txt"},  // the first subkey with a text value
      {"image/gif", 0, ""},
  };
  for (const Case& c : cases) {
    Answer a = lookup(&ct_to_ext, c.type);
    EXPECT_EQ(a.found, c.found) << c.type;
    EXPECT_EQ(a.text, c.ext) << c.type;
    if (!c.found) {
      EXPECT_TRUE(a.untouched) << c.type;
    }
  }
  EXPECT_EQ(lookup(&ct_to_ext, "image/png", 3).text, "pn");
}

TEST_F(ContentTypes, TypeToExtensionOverTheFullHostTable) {
  Answer a = lookup(&ct_to_ext, "image/gif");
  EXPECT_EQ(a.found, 1);
  EXPECT_EQ(a.text, "gif");
  a = lookup(&ct_to_ext, "application/pdf");
  EXPECT_EQ(a.text, "pdf");
}

}  // namespace
