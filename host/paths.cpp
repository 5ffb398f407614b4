// Paths: hx_split_path (directory, name without its extension, extension without its full stop)
// and hx_expand_path / hx_expand_path_free (references to environment variables).
//
// Splitting: the directory is everything before the last "/" ("/" itself for a file in the root,
// empty for a bare name); the extension follows the last full stop of the file name, except that
// a leading full stop (".profile") starts a name, not an extension. Each part goes into the
// caller's buffer of the capacity it gives; a part that does not fit fails the call with
// HOST_RC_FAILED rather than being cut, and a null buffer is a part not wanted.
//
// Expansion: $NAME and ${NAME} (NAME of letters, digits and underscores, not starting with a
// digit) are replaced by the variable's value; a "$" not followed by a name stays as it is. A
// variable that is not set fails the expansion with HOST_RC_UNKNOWN and the name as the insert
// of its message, so a path never silently loses a part (an unset $QORROOT would otherwise turn
// "$QORROOT/utilities/bin/qormailer" into a program in the root directory); an unterminated
// "${" fails with HOST_RC_FAILED. The expansion is a NUL-terminated block of the host's own,
// given back by hx_expand_path_free.
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "qor/host.h"
#include "qor/host_resources.h"
#include "services.h"

namespace qor::kit {

namespace {

// The expansions handed out and not yet given back.
struct PathExpansions {
  std::set<char*> live;
  PathExpansions() = default;
  PathExpansions(const PathExpansions&) = delete;
  PathExpansions& operator=(const PathExpansions&) = delete;
  ~PathExpansions() {
    for (char* block : live) std::free(block);
  }
};

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

Status give_part(std::string_view part, char* buffer, int32_t* length) {
  if (buffer == nullptr || length == nullptr) return 0;  // not wanted
  if (*length < 0 || part.size() > static_cast<size_t>(*length)) return HOST_RC_FAILED;
  if (!part.empty()) std::memcpy(buffer, part.data(), part.size());
  *length = static_cast<int32_t>(part.size());
  return 0;
}

}  // namespace

int64_t live_path_expansions(Host& host) {
  return static_cast<int64_t>(host.state<PathExpansions>().live.size());
}

namespace svc {

int32_t hx_split_path(const char* path, int32_t length, char* dir, int32_t* dir_len, char* name,
                      int32_t* name_len, char* ext, int32_t* ext_len) {
  if (length < 0 || (length > 0 && path == nullptr)) return HOST_RC_FAILED;
  std::string_view whole(path == nullptr ? "" : path, static_cast<size_t>(length));
  size_t slash = whole.rfind('/');
  std::string_view directory;
  std::string_view file = whole;
  if (slash != std::string_view::npos) {
    directory = slash == 0 ? whole.substr(0, 1) : whole.substr(0, slash);
    file = whole.substr(slash + 1);
  }
  size_t dot = file.rfind('.');
  std::string_view stem = file;
  std::string_view extension;
  if (dot != std::string_view::npos && dot > 0) {
    stem = file.substr(0, dot);
    extension = file.substr(dot + 1);
  }
  Status status = give_part(directory, dir, dir_len);
  if (status == 0) status = give_part(stem, name, name_len);
  if (status == 0) status = give_part(extension, ext, ext_len);
  if (status != 0) Host::current()->set_inserts({std::string(whole)});
  return status;
}

int32_t hx_expand_path(const char* path, int32_t length, char** expanded, int32_t* expanded_len) {
  if (expanded == nullptr || length < 0 || (length > 0 && path == nullptr)) return HOST_RC_FAILED;
  *expanded = nullptr;
  std::string_view text(path == nullptr ? "" : path, static_cast<size_t>(length));
  std::string result;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '$' || i + 1 >= text.size()) {
      result += c;
      ++i;
      continue;
    }
    size_t start = i + 1;
    size_t end;
    std::string name;
    if (text[start] == '{') {
      end = text.find('}', start + 1);
      if (end == std::string_view::npos) {
        Host::current()->set_inserts({std::string(text)});
        return HOST_RC_FAILED;
      }
      name = std::string(text.substr(start + 1, end - start - 1));
      bool valid = !name.empty() && name_start(name[0]);
      for (char n : name) valid = valid && name_char(n);
      if (!valid) {
        Host::current()->set_inserts({std::string(text)});
        return HOST_RC_FAILED;
      }
      ++end;
    } else if (name_start(text[start])) {
      end = start;
      while (end < text.size() && name_char(text[end])) ++end;
      name = std::string(text.substr(start, end - start));
    } else {
      result += c;
      ++i;
      continue;
    }
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
      Host::current()->set_inserts({name});
      return HOST_RC_UNKNOWN;
    }
    result += value;
    i = end;
  }
  char* block = static_cast<char*>(std::malloc(result.size() + 1));
  if (block == nullptr) return HOST_RC_FAILED;
  std::memcpy(block, result.c_str(), result.size() + 1);
  Host::current()->state<PathExpansions>().live.insert(block);
  *expanded = block;
  if (expanded_len != nullptr) *expanded_len = static_cast<int32_t>(result.size());
  return 0;
}

int32_t hx_expand_path_free(char* expanded) {
  if (expanded == nullptr) return 0;
  auto& live = Host::current()->state<PathExpansions>().live;
  auto found = live.find(expanded);
  if (found == live.end()) return HOST_RC_FAILED;  // not one of ours, or given back twice
  live.erase(found);
  std::free(expanded);
  return 0;
}

}  // namespace svc

}  // namespace qor::kit
