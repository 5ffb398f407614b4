// The registry services (xaaopen, xaaclos, xaaekey, xaaqkey, xaaqval) over an in-memory tree of
// keys, and the Registry class that fills and changes it. Failures answer host statuses:
// HOST_RC_UNKNOWN for a key, subkey or value that does not exist, HOST_RC_FAILED for a bad
// handle or argument or a buffer too small for the answer.
#include "qor/registry.h"

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

#include "qor/host.h"
#include "services.h"

namespace qor::kit {

namespace {

// Folds ASCII letters alone, so "Txt" and "TXT" both become "TXT" whatever the locale. Bytes
// outside a to z pass through unchanged, so names that differ in the case of an accented letter
// stay different keys.
std::string folded(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A value keeps its name as first written; lookups fold both sides before comparing. The bytes may
// hold NULs, so their length comes from the string and not from a terminator.
struct Value {
  std::string name;
  int32_t type = 0;
  std::string bytes;
};

// The vector gives subkeys a stable order for enumeration by index, and the map gives lookup by
// name. Both must change together: each map entry has to hold the current position of its key in
// the vector.
struct Key {
  std::string name;
  std::vector<std::shared_ptr<Key>> subkeys;            // in the order they were added
  std::unordered_map<std::string, size_t> subkey_index;  // folded name -> position
  std::vector<Value> values;

  std::shared_ptr<Key> find(const std::string& subkey) const {
    auto it = subkey_index.find(folded(subkey));
    return it == subkey_index.end() ? nullptr : subkeys[it->second];
  }
  // An existing subkey keeps its first spelling: asking for "TXT" when "txt" is there returns the
  // "txt" key.
  std::shared_ptr<Key> find_or_add(const std::string& subkey) {
    if (auto found = find(subkey)) return found;
    auto added = std::make_shared<Key>();
    added->name = subkey;
    // The index entry goes in before the push, while the vector's size is still the position the
    // new key will take.
    subkey_index.emplace(folded(subkey), subkeys.size());
    subkeys.push_back(added);
    return added;
  }
  bool remove(const std::string& subkey) {
    auto it = subkey_index.find(folded(subkey));
    if (it == subkey_index.end()) return false;
    subkeys.erase(subkeys.begin() + static_cast<std::ptrdiff_t>(it->second));
    // The erase moved later subkeys down, so their stored positions are stale and the index is
    // rebuilt. With A, B, C at 0, 1, 2, removing B puts C at 1; its old entry would point past the
    // end.
    subkey_index.clear();
    for (size_t i = 0; i < subkeys.size(); ++i) subkey_index.emplace(folded(subkeys[i]->name), i);
    return true;
  }
  // The pointer goes into the vector and holds until a value is added to or erased from this key.
  Value* value(const std::string& value_name) {
    const std::string wanted = folded(value_name);
    for (Value& v : values) {
      if (folded(v.name) == wanted) return &v;
    }
    return nullptr;
  }
};

// "A\B\C" split at the backslashes; empty parts (a doubled or a trailing backslash) are none.
std::vector<std::string> split_path(const std::string& path) {
  // "A\\B\" gives A and B, and an empty path gives no parts, which the callers treat as the
  // starting key itself.
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

}  // namespace

struct Registry::Impl {
  std::shared_ptr<Key> root = std::make_shared<Key>();
  // The handles handed out: each keeps its key alive until it is closed.
  std::map<void*, std::unique_ptr<std::shared_ptr<Key>>> open;

  // Looks up without creating anything: the first missing part ends the walk with null, and a path
  // without parts returns the key it started from.
  std::shared_ptr<Key> walk(std::shared_ptr<Key> from, const std::string& path) const {
    for (const std::string& part : split_path(path)) {
      from = from->find(part);
      if (!from) return nullptr;
    }
    return from;
  }
  // The creating counterpart of walk: missing keys along the path are added, so the result is
  // never null.
  std::shared_ptr<Key> make(const std::string& path) {
    std::shared_ptr<Key> key = root;
    for (const std::string& part : split_path(path)) key = key->find_or_add(part);
    return key;
  }
  // The handle is looked up in the map and never dereferenced first, so a closed or made-up one
  // yields null. The raw pointer is good while that handle stays open.
  Key* handle_key(void* handle) const {
    auto it = open.find(handle);
    return it == open.end() ? nullptr : it->second->get();
  }
};

// A new registry already holds the file types before the first caller sees it.
Registry::Registry() : impl_(std::make_unique<Impl>()) { fill_file_types(); }
Registry::~Registry() = default;

void Registry::set_value(const std::string& key_path, const std::string& value_name, int32_t type,
                         const std::string& bytes) {
  std::shared_ptr<Key> key = impl_->make(key_path);
  if (Value* existing = key->value(value_name)) {
    // An existing value is changed in place, so it keeps its position and the spelling of its
    // name.
    existing->type = type;
    existing->bytes = bytes;
  } else {
    key->values.push_back(Value{value_name, type, bytes});
  }
}

void Registry::set_text(const std::string& key_path, const std::string& value_name,
                        const std::string& text) {
  set_value(key_path, value_name, REGISTRY_TEXT, text);
}

bool Registry::remove_key(const std::string& key_path) {
  std::vector<std::string> parts = split_path(key_path);
  // A path without parts means the root, which cannot be removed.
  if (parts.empty()) return false;
  const std::string last = parts.back();
  parts.pop_back();
  std::shared_ptr<Key> parent = impl_->root;
  for (const std::string& part : parts) {
    parent = parent->find(part);
    if (!parent) return false;
  }
  // The whole subtree leaves the tree with the key. A handle still open on it keeps reading the
  // detached key until it is closed.
  return parent->remove(last);
}

bool Registry::remove_value(const std::string& key_path, const std::string& value_name) {
  std::shared_ptr<Key> key = impl_->walk(impl_->root, key_path);
  if (!key) return false;
  const std::string wanted = folded(value_name);
  for (auto it = key->values.begin(); it != key->values.end(); ++it) {
    if (folded(it->name) == wanted) {
      // The erase invalidates the iterator, so the loop must end here.
      key->values.erase(it);
      return true;
    }
  }
  return false;
}

bool Registry::has_key(const std::string& key_path) const {
  return impl_->walk(impl_->root, key_path) != nullptr;
}

const std::vector<std::pair<std::string, std::string>>& Registry::builtin_file_types() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"txt", "text/plain"},          {"text", "text/plain"},
      {"htm", "text/html"},           {"html", "text/html"},
      {"csv", "text/csv"},            {"css", "text/css"},
      {"xml", "application/xml"},     {"json", "application/json"},
      {"js", "text/javascript"},      {"rtf", "application/rtf"},
      {"pdf", "application/pdf"},     {"ps", "application/postscript"},
      {"eps", "application/postscript"},
      {"gif", "image/gif"},           {"png", "image/png"},
      {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},
      {"bmp", "image/bmp"},           {"svg", "image/svg+xml"},
      {"tif", "image/tiff"},          {"tiff", "image/tiff"},
      {"zip", "application/zip"},     {"gz", "application/gzip"},
      {"tar", "application/x-tar"},   {"doc", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"mp3", "audio/mpeg"},          {"wav", "audio/x-wav"},
      {"mp4", "video/mp4"},           {"eml", "message/rfc822"},
      {"bin", "application/octet-stream"},
  };
  return table;
}

int32_t Registry::fill_file_types(const std::string& mime_types_path) {
  // Dropping the old key first makes a refill replace the list instead of adding to it; a handle
  // opened earlier still sees the old entries.
  remove_key(kFileTypes);
  std::shared_ptr<Key> file_types = impl_->make(kFileTypes);
  int32_t registered = 0;
  auto add = [&](const std::string& ext, const std::string& type) {
    if (file_types->find(ext)) return;  // the first type given for an extension wins
    file_types->find_or_add(ext)->values.push_back(Value{kContentType, REGISTRY_TEXT, type});
    ++registered;
  };

  std::ifstream in(mime_types_path);
  // The built-in table stands in when the file cannot be opened. A file that opens but has no
  // usable line registers nothing and returns 0.
  if (!in) {
    for (const auto& [ext, type] : builtin_file_types()) add(ext, type);
    return registered;
  }
  std::string line;
  while (std::getline(in, line)) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type, ext;
    // A usable line starts with a type containing a slash, followed by its extensions: "text/html
    // htm html # pages" loses the remark and registers two. A type without extensions adds none.
    if (!(words >> type) || type.find('/') == std::string::npos) continue;
    while (words >> ext) add(ext, type);
  }
  return registered;
}

int64_t Registry::open_handles() const { return static_cast<int64_t>(impl_->open.size()); }

Registry& registry(Host& host) { return host.state<Registry>(); }

namespace svc {

namespace {

// The service entries are given no Host, so they reach the registry through the current one, which
// must be set before they run.
Registry::Impl& current_registry() { return registry(*Host::current()).impl(); }

// Copies an answer into a caller's buffer of *length bytes; a NUL follows when room is left.
// A buffer too small leaves nothing written and sets *length to the size needed.
Status copy_out(const std::string& text, char* buffer, int32_t* length) {
  if (buffer == nullptr || length == nullptr) return HOST_RC_FAILED;
  const size_t capacity = *length < 0 ? 0 : static_cast<size_t>(*length);
  // An exact fit succeeds without a NUL: "text/plain" fills a length of 10, while 11 leaves room
  // for the terminator. Callers must therefore go by the returned length.
  if (text.size() > capacity) {
    *length = static_cast<int32_t>(text.size());
    // The caller can retry with the size now in *length. Asking for the size alone takes a
    // non-null buffer and a length of 0.
    return HOST_RC_FAILED;
  }
  std::memcpy(buffer, text.data(), text.size());
  if (text.size() < capacity) buffer[text.size()] = '\0';
  *length = static_cast<int32_t>(text.size());
  return 0;
}

}  // namespace

// A null parent starts at the root, and an empty path opens another handle on the starting key.
// *key is written on success alone.
int32_t xaaopen(void*, void* parent, const char* path, int32_t path_len, void** key) {
  if (key == nullptr || (path == nullptr && path_len > 0)) return HOST_RC_FAILED;
  Registry::Impl& reg = current_registry();
  std::shared_ptr<Key> from = reg.root;
  if (parent != nullptr) {
    auto it = reg.open.find(parent);
    if (it == reg.open.end()) return HOST_RC_FAILED;
    from = *it->second;
  }
  std::shared_ptr<Key> found =
      reg.walk(from, std::string(path == nullptr ? "" : path, path_len < 0 ? 0 : path_len));
  if (!found) return HOST_RC_UNKNOWN;
  auto handle = std::make_unique<std::shared_ptr<Key>>(std::move(found));
  // The address is taken before the move, which leaves the pointer empty. It serves as the handle
  // and is unique among open ones, even when two are open on the same key.
  void* id = handle.get();
  *key = reg.open.emplace(id, std::move(handle)).first->first;
  return 0;
}

int32_t xaaclos(void*, void* key) {
  Registry::Impl& reg = current_registry();
  // Erasing the entry drops its share of the key, which frees a key already removed from the tree
  // if this was the last share. Closing the same handle twice fails the second time.
  return reg.open.erase(key) == 1 ? 0 : HOST_RC_FAILED;
}

int32_t xaaekey(void*, void* key, int32_t index, char* name, int32_t* name_len) {
  Key* k = current_registry().handle_key(key);
  if (k == nullptr) return HOST_RC_FAILED;
  // A caller can count up from 0 until this status ends the list. Removing a subkey midway shifts
  // the later ones down by one.
  if (index < 0 || static_cast<size_t>(index) >= k->subkeys.size()) return HOST_RC_UNKNOWN;
  return copy_out(k->subkeys[static_cast<size_t>(index)]->name, name, name_len);
}

int32_t xaaqkey(void*, void* key, RegistryKeyInfo* info) {
  Key* k = current_registry().handle_key(key);
  if (k == nullptr || info == nullptr) return HOST_RC_FAILED;
  // Direct subkeys are counted, not deeper ones.
  info->subkey_count = static_cast<int32_t>(k->subkeys.size());
  info->value_count = static_cast<int32_t>(k->values.size());
  return 0;
}

int32_t xaaqval(void*, void* key, const char* name, int32_t name_len, int32_t* type, char* value,
                int32_t* value_len) {
  Key* k = current_registry().handle_key(key);
  if (k == nullptr || type == nullptr || (name == nullptr && name_len > 0)) return HOST_RC_FAILED;
  Value* v = k->value(std::string(name == nullptr ? "" : name, name_len < 0 ? 0 : name_len));
  if (v == nullptr) return HOST_RC_UNKNOWN;
  Status status = copy_out(v->bytes, value, value_len);
  // The type is set once the bytes have been copied; after a buffer that was too small it is
  // unchanged, and value_len holds the size to retry with.
  if (status == 0) *type = v->type;
  return status;
}

}  // namespace svc

}  // namespace qor::kit
