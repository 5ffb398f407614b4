// The host kit's registry services and text services: keys and values found without regard to
// case, enumeration in the order of addition, buffers too small, bad handles, handles counted
// until closed, the file-types fill from a mime.types file and from the built-in table; ASCII
// case conversion, decimal text to number, and the multi-byte-aware comparisons.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "../../host/services.h"
#include "qor/host.h"
#include "qor/registry.h"

namespace {

namespace svc = qor::kit::svc;
using qor::kit::Host;
using qor::kit::HOST_RC_FAILED;
using qor::kit::HOST_RC_UNKNOWN;
using qor::kit::Registry;

int32_t open_key(void* parent, const std::string& path, void** key) {
  return svc::xaaopen(nullptr, parent, path.data(), static_cast<int32_t>(path.size()), key);
}

struct QueriedValue {
  int32_t status;
  int32_t type;
  std::string text;
};

QueriedValue query(void* key, const std::string& name, int32_t capacity = 1024) {
  std::string buffer(static_cast<size_t>(capacity) + 1, '#');
  int32_t type = -1;
  int32_t length = capacity;
  int32_t status = svc::xaaqval(nullptr, key, name.data(), static_cast<int32_t>(name.size()), &type,
                                buffer.data(), &length);
  return {status, type, status == 0 ? buffer.substr(0, static_cast<size_t>(length)) : ""};
}

TEST(HostRegistry, KeysValuesAndHandles) {
  Host host;
  Registry& registry = qor::kit::registry(host);
  ASSERT_TRUE(registry.remove_key(Registry::kFileTypes));
  registry.set_text("CORE\\FILETYPES\\Pdf", "CONTENTTYPE", "application/pdf");
  registry.set_text("CORE\\FILETYPES\\gif", "ContentType", "image/gif");
  registry.set_value("CORE\\FILETYPES\\gif", "Size", 4, std::string("\x01\x02\x03\x04", 4));

  void* types = nullptr;
  ASSERT_EQ(open_key(nullptr, "core\\filetypes", &types), 0);
  qor::RegistryKeyInfo info{};
  ASSERT_EQ(svc::xaaqkey(nullptr, types, &info), 0);
  EXPECT_EQ(info.subkey_count, 2);
  EXPECT_EQ(info.value_count, 0);

  char name[8];
  int32_t name_len = sizeof name;
  ASSERT_EQ(svc::xaaekey(nullptr, types, 0, name, &name_len), 0);
  EXPECT_EQ(std::string(name, name_len), "Pdf");  // names keep the case they were given
  name_len = 2;
  EXPECT_EQ(svc::xaaekey(nullptr, types, 1, name, &name_len), HOST_RC_FAILED);  // too small
  EXPECT_EQ(name_len, 3);
  name_len = sizeof name;
  EXPECT_EQ(svc::xaaekey(nullptr, types, 2, name, &name_len), HOST_RC_UNKNOWN);
  EXPECT_EQ(svc::xaaekey(nullptr, types, -1, name, &name_len), HOST_RC_UNKNOWN);

  void* gif = nullptr;
  ASSERT_EQ(open_key(types, "GIF", &gif), 0);
  EXPECT_EQ(registry.open_handles(), 2);
  QueriedValue v = query(gif, "CONTENTTYPE");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.type, qor::REGISTRY_TEXT);
  EXPECT_EQ(v.text, "image/gif");
  v = query(gif, "size");
  EXPECT_EQ(v.type, 4);
  EXPECT_EQ(v.text.size(), 4u);
  EXPECT_EQ(query(gif, "CONTENTTYPE", 8).status, HOST_RC_FAILED);  // nine bytes do not fit
  EXPECT_EQ(query(gif, "missing").status, HOST_RC_UNKNOWN);

  void* missing = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(open_key(nullptr, "CORE\\FILETYPES\\png", &missing), HOST_RC_UNKNOWN);
  EXPECT_EQ(registry.open_handles(), 2);

  // A handle stays usable when its key is removed, until it is closed.
  ASSERT_TRUE(registry.remove_key("core\\FileTypes\\gif"));
  EXPECT_EQ(query(gif, "CONTENTTYPE").text, "image/gif");
  EXPECT_EQ(svc::xaaclos(nullptr, gif), 0);
  EXPECT_EQ(svc::xaaclos(nullptr, gif), HOST_RC_FAILED);  // closed twice
  EXPECT_EQ(svc::xaaqkey(nullptr, gif, &info), HOST_RC_FAILED);
  EXPECT_EQ(open_key(gif, "x", &missing), HOST_RC_FAILED);
  EXPECT_EQ(svc::xaaclos(nullptr, types), 0);
  EXPECT_EQ(registry.open_handles(), 0);
}

class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/qor-mime-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = name;
    std::ofstream(path_) << text;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(HostRegistry, FileTypesFromAMimeTypesFile) {
  Host host;
  Registry& registry = qor::kit::registry(host);
  TempFile file(
      "# comment line\n"
      "text/plain\t\ttxt text  # trailing comment\n"
      "application/x-none\n"
      "notatype ext\n"
      "image/jpeg jpeg jpg\n"
      "image/pjpeg jpg\n");  // a later type for an extension already given is passed over
  EXPECT_EQ(registry.fill_file_types(file.path()), 4);
  void* key = nullptr;
  ASSERT_EQ(open_key(nullptr, "CORE\\FILETYPES\\JPG", &key), 0);
  EXPECT_EQ(query(key, "CONTENTTYPE").text, "image/jpeg");
  svc::xaaclos(nullptr, key);
  EXPECT_FALSE(registry.has_key("CORE\\FILETYPES\\ext"));
  EXPECT_FALSE(registry.has_key("CORE\\FILETYPES\\pdf"));  // the file replaces the whole table

  const size_t builtin = Registry::builtin_file_types().size();
  EXPECT_EQ(registry.fill_file_types("/nonexistent/mime.types"), static_cast<int32_t>(builtin));
  ASSERT_EQ(open_key(nullptr, "CORE\\FILETYPES\\pdf", &key), 0);
  EXPECT_EQ(query(key, "CONTENTTYPE").text, "application/pdf");
  svc::xaaclos(nullptr, key);
  EXPECT_EQ(registry.open_handles(), 0);
}

TEST(HostTextServices, CaseAndNumbers) {
  Host host;
  char text[] = "Mixed-Case 42 \xC3\xA9";
  svc::wzstrup(text, static_cast<int32_t>(sizeof text - 1));
  EXPECT_STREQ(text, "MIXED-CASE 42 \xC3\xA9");
  svc::wzstrlo(text, 5);
  EXPECT_STREQ(text, "mixed-CASE 42 \xC3\xA9");

  struct Case {
    const char* text;
    int32_t length;
    bool number;
    int32_t value;
  } cases[] = {
      {"250 OK", 3, true, 250},   {"  7", 3, true, 7},        {"2147483647", 10, true, 2147483647},
      {"2147483648", 10, false, 0}, {"25x", 3, false, 0},     {"   ", 3, false, 0},
      {"-12", 3, false, 0},       {"", 0, false, 0},          {"12 ", 3, false, 0},
  };
  for (const Case& c : cases) {
    int32_t aux = -1, value = -1;
    int32_t status = svc::wzrlchr(c.text, c.length, 0, &aux, &value);
    EXPECT_EQ(status == 0, c.number) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    if (c.number) {
      EXPECT_EQ(aux, c.length);
    }
  }
}

TEST(HostTextServices, MultiByteComparisons) {
  struct Case {
    int32_t session_encoding;
    const char* a;
    const char* b;
    int32_t cmn;
    int32_t eqn;
  } cases[] = {
      {12, "Grüße", "GRüSSE", 5, 0},           // ASCII folds; ß (0xC3 0x9F) is above S
      {12, "straße", "STRAßE", 0, 1},
      {12, "ab", "AB  ", 0, 0},                // padded with blanks, but lengths differ
      {12, "ab", "ab!", -3, 0},
      {12, "\xC3\xA9", "\xC3\x89", 2, 0},      // é and É are not folded byte-wise
      {99, "ab", "AB", 1, 0},                 // an encoding the host does not know: no folding
      {1, "Ab", "aB", 0, 1},                  // a single-byte session folds ASCII letters
      {40, "ab", "AB", 0, 1},                 // Shift_JIS: single-byte letters fold
      {40, "\x82\x61", "\x82\x41", 2, 0},     // a trailing byte that looks like a letter
      {40, "\x82\x61z", "\x82\x61Z", 0, 1},
      {44, "\xA4\x61x", "\xA4\x41X", 2, 0},   // Big5
      {47, "\x81\x30\x81\x30" "a", "\x81\x30\x81\x30" "A", 0, 1},  // GB18030 four-byte character
      {41, "\xA4\xA2" "a", "\xA4\xA2" "A", 0, 1},  // EUC-JP
      {42, "\x1B$B\x24\x61\x1B(Bab", "\x1B$B\x24\x41\x1B(BAB", 5, 0},  // ISO-2022-JP run
      {42, "\x1B$B\x24\x61\x1B(Bab", "\x1B$B\x24\x61\x1B(BAB", 0, 1},
      {48, "\x0E\x61\x0F" "a", "\x0E\x41\x0F" "A", 2, 0},  // shift out, shift in
      {0, "same", "same", 0, 1},
  };
  for (const Case& c : cases) {
    qor::kit::HostConfig config;
    config.multibyte_language = true;
    config.session_encoding = c.session_encoding;
    Host host(config);
    const int32_t la = static_cast<int32_t>(std::strlen(c.a));
    const int32_t lb = static_cast<int32_t>(std::strlen(c.b));
    EXPECT_EQ(svc::wzsxcmn(c.a, la, c.b, lb, 0), c.cmn) << c.a << " / " << c.b;
    EXPECT_EQ(svc::wzsxeqn(c.a, la, c.b, lb), c.eqn) << c.a << " / " << c.b;
  }
}

}  // namespace
