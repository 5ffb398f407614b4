// Finding and loading the TLS plug-in (tls_plugin_loader.h): the places looked at, the check
// that no other account controls the file, the dlopen, and the table kept for the process.
#include "tls_plugin_loader.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace qor::kit {

namespace {

struct FreeText {
  void operator()(char* text) const { std::free(text); }
};

// The absolute path of `path` with its links followed, or "" with errno set.
std::string resolved(const std::string& path) {
  std::unique_ptr<char, FreeText> full(::realpath(path.c_str(), nullptr));
  return full ? std::string(full.get()) : std::string();
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file that holds this code: libqorhost.so, or the program the host kit is linked into (the
// dynamic loader names the main program with an empty name; the kernel knows its file).
std::string host_kit_file() {
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(reinterpret_cast<const void*>(&host_kit_file), &info,
                reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
    return "";
  }
  const char* name = map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0'
                         ? map->l_name
                         : "/proc/self/exe";
  return resolved(name);
}

// Why `path` (a file or folder) may not be trusted, or "" when it may.
std::string distrust(const std::string& path, uid_t kit_owner) {
  struct stat seen {};
  if (::stat(path.c_str(), &seen) != 0) return path + ": " + std::strerror(errno);
  const uid_t owner = seen.st_uid;
  if (owner != 0 && owner != ::geteuid() && owner != kit_owner) {
    return path + ": belongs to another user (uid " + std::to_string(owner) + ")";
  }
  if ((seen.st_mode & S_IWOTH) != 0 ||
      ((seen.st_mode & S_IWGRP) != 0 && seen.st_gid != 0 && seen.st_gid != ::getegid())) {
    return path + ": other users may write to it";
  }
  return "";
}

struct LoadedPlugin {
  const QorTlsPlugin* table = nullptr;
  std::string failure;  // when table is null
};

// Loads the plug-in at the absolute `path`: the table, or null with `why` appended to.
const QorTlsPlugin* load_from(const std::string& path, uid_t kit_owner, std::string* why) {
  auto refuse = [&](const std::string& text) -> const QorTlsPlugin* {
    if (!why->empty()) *why += "; ";
    *why += text;
    return nullptr;
  };
  std::string file = resolved(path);
  if (file.empty()) return refuse(path + ": " + std::strerror(errno));
  for (const std::string& part : {folder_of(path), folder_of(file), file}) {
    std::string doubt = distrust(part, kit_owner);
    if (!doubt.empty()) return refuse(path + " is not trusted: " + doubt);
  }
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    return refuse(error != nullptr ? error : file + ": cannot be loaded");
  }
  auto entry = reinterpret_cast<QorTlsPluginEntry>(::dlsym(handle, QORTLS_PLUGIN_ENTRY));
  const QorTlsPlugin* table = entry != nullptr ? entry(QORTLS_PLUGIN_VERSION) : nullptr;
  if (table == nullptr || table->version != QORTLS_PLUGIN_VERSION ||
      table->size < sizeof(QorTlsPlugin)) {
    ::dlclose(handle);
    return refuse(file + ": not a TLS plug-in of version " +
                  std::to_string(QORTLS_PLUGIN_VERSION));
  }
  return table;  // the handle stays open for the life of the process
}

LoadedPlugin load_plugin() {
  std::vector<std::string> candidates;
  std::string why;
  const char* root = std::getenv("QORROOT");
  if (root != nullptr && root[0] != '\0') {
    if (root[0] == '/') {
      candidates.push_back(std::string(root) + "/lib/" QORTLS_PLUGIN_FILE);
    } else {
      why = std::string("QORROOT (") + root + ") is not an absolute path";
    }
  }
  const std::string kit = host_kit_file();
  uid_t kit_owner = 0;
  struct stat seen {};
  if (!kit.empty() && ::stat(kit.c_str(), &seen) == 0) kit_owner = seen.st_uid;
  if (!kit.empty()) {
    const std::string folder = folder_of(kit);
    candidates.push_back(folder + "/" QORTLS_PLUGIN_FILE);
    candidates.push_back(folder_of(folder) + "/lib/" QORTLS_PLUGIN_FILE);
  }
  LoadedPlugin loaded;
  std::vector<std::string> tried;
  for (const std::string& path : candidates) {
    bool again = false;
    for (const std::string& before : tried) again = again || before == path;
    if (again) continue;
    tried.push_back(path);
    loaded.table = load_from(path, kit_owner, &why);
    if (loaded.table != nullptr) return loaded;
  }
  if (candidates.empty() && why.empty()) why = "the host kit's own file is not known";
  loaded.failure = "the TLS plug-in " QORTLS_PLUGIN_FILE " cannot be loaded: " + why;
  return loaded;
}

}  // namespace

const QorTlsPlugin* tls_plugin(std::string* reason) {
  static const LoadedPlugin loaded = load_plugin();
  if (loaded.table == nullptr) *reason = loaded.failure;
  return loaded.table;
}

}  // namespace qor::kit
