// Content types by file extension, from the host registry: ext_to_ct reads the CONTENTTYPE text
// value of the key CORE\FILETYPES\<extension>; ct_to_ext walks the subkeys of CORE\FILETYPES for
// the first whose CONTENTTYPE begins like the given type (compared over the shorter of the two,
// so "text/plain; charset=utf-8" finds text/plain) and gives its name in lower case.
//
// Both return 1 when they wrote an answer (cut to the caller's capacity less one, then a NUL;
// *output_len in: capacity, out: length) and 0 otherwise, leaving the output untouched. Every key
// opened is closed on every path.
#include "frame/globals.h"
#include "frame/services.h"
#include "util/util.h"

namespace {

constexpr char kFileTypes[] = "CORE\\FILETYPES";
constexpr int32_t kFileTypesLen = 14;
constexpr char kFileTypesPrefix[] = "CORE\\FILETYPES\\";
constexpr int32_t kFileTypesPrefixLen = 15;
constexpr char kContentType[] = "CONTENTTYPE";
constexpr int32_t kContentTypeLen = 11;
constexpr int32_t kPathSize = 1024;  // a terminated field of at most 1023 characters
constexpr int32_t kValueSize = 1024;
constexpr int32_t kNameSize = 256;

void* session() { return qor::v_global_gcb_anchor->session; }

// An open registry key, closed when it goes out of scope.
class RegistryKey {
 public:
  RegistryKey(void* parent, const char* path, int32_t path_len)
      : status_(qor::host::xaaopen(session(), parent, path, path_len, &key_)) {
    if (status_ < 0) key_ = nullptr;  // a failed open hands out no key
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (key_ != nullptr) qor::host::xaaclos(session(), key_);
  }
  void* get() const { return key_; }
  qor::Status status() const { return key_ != nullptr ? status_ : qor::status(0x80000000u); }

  // The CONTENTTYPE text of this key into `value` (kValueSize bytes); its length, or -1 when the
  // key has no such value or it is not text.
  int32_t content_type(char* value) const {
    int32_t type = 0;
    int32_t length = kValueSize;
    qor::Status status =
        qor::host::xaaqval(session(), key_, kContentType, kContentTypeLen, &type, value, &length);
    if (status != 0 || type != qor::REGISTRY_TEXT || length < 0) return -1;
    return length < kValueSize ? length : kValueSize;
  }

 private:
  void* key_ = nullptr;
  qor::Status status_;
};

// Copies an answer into the caller's buffer, cut to its capacity less one, and a NUL.
void deliver(const char* text, int32_t length, char* output, int32_t* output_len) {
  const int32_t room = *output_len - 1;
  if (length > room) length = room;
  qor::copy_bytes(output, text, static_cast<size_t>(length));
  output[length] = '\0';
  *output_len = length;
}

bool usable(const char* output, const int32_t* output_len) {
  return qor::v_global_gcb_anchor != nullptr && output != nullptr && output_len != nullptr &&
         *output_len >= 1;  // room for the NUL at least
}

}  // namespace

extern "C" int32_t ext_to_ct(const char* ext, int32_t ext_len, char* output, int32_t* output_len) {
  if (!usable(output, output_len) || ext == nullptr || ext_len <= 0) return 0;
  // An extension that does not fit the path would name a shorter, different key.
  if (ext_len > kPathSize - 1 - kFileTypesPrefixLen) return 0;
  char path[kPathSize];
  const int32_t path_len =
      wzstcat(path, -kPathSize, -1, 2, kFileTypesPrefix, kFileTypesPrefixLen, ext, ext_len);
  RegistryKey key(nullptr, path, path_len);
  if (key.status() != 0) return 0;
  char value[kValueSize];
  const int32_t length = key.content_type(value);
  if (length < 0) return 0;
  deliver(value, length, output, output_len);
  return 1;
}

extern "C" int32_t ct_to_ext(const char* content_type, int32_t ct_len, char* output,
                             int32_t* output_len) {
  if (!usable(output, output_len) || (content_type == nullptr && ct_len > 0)) return 0;
  if (ct_len < 0) ct_len = 0;
  RegistryKey file_types(nullptr, kFileTypes, kFileTypesLen);
  if (file_types.status() != 0) return 0;
  qor::RegistryKeyInfo info{};
  if (qor::host::xaaqkey(session(), file_types.get(), &info) != 0) return 0;

  for (int32_t index = 0; index < info.subkey_count; ++index) {
    char name[kNameSize];
    qor::fill_bytes(name, 0, sizeof name);
    int32_t name_len = kNameSize;
    if (qor::host::xaaekey(session(), file_types.get(), index, name, &name_len) < 0) continue;
    if (name_len < 0 || name_len > kNameSize) continue;
    RegistryKey subkey(file_types.get(), name, name_len);
    if (subkey.status() < 0) continue;
    char value[kValueSize];
    const int32_t length = subkey.content_type(value);
    if (length < 0) continue;
    const int32_t compared = length < ct_len ? length : ct_len;
    if (wzbcup(value, content_type, compared) != 0) continue;
    qor::host::wzstrlo(name, name_len);
    deliver(name, name_len, output, output_len);
    return 1;
  }
  return 0;
}
