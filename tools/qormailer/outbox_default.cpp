// The default outbox (see outbox_default.h).
#include "outbox_default.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "failure.h"

namespace qormailer {

namespace {

// Picks the outbox path from the environment, the program's location and a mark file in the root.
// default_outbox settles the root first, then either builds a per-user path and makes its parent
// folders, or uses a folder inside the root that was named explicitly. An unset variable and an
// empty one count the same throughout.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// The folder two levels above this program's own (it lives in ROOT/utilities/bin).
std::string own_root() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  // readlink adds no terminating NUL, so the length it returned bounds the string.
  std::string folder(path, static_cast<size_t>(n));
  // The first cut removes the program's name, the next two its folders:
  // /opt/q/utilities/bin/qormailer becomes /opt/q.
  for (int up = 0; up < 3; ++up) {
    size_t cut = folder.find_last_of('/');
    if (cut == std::string::npos) return "";
    folder = folder.substr(0, cut);
  }
  // A program in /utilities/bin is cut down to nothing, which means the root folder itself.
  return folder.empty() ? "/" : folder;
}

// The user's data folder, by the XDG rule (a relative XDG_DATA_HOME is ignored).
std::string user_data_folder() {
  std::string data = environment("XDG_DATA_HOME");
  if (!data.empty() && data[0] == '/') return data;
  std::string home = environment("HOME");
  if (home.empty()) {
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
      home = entry->pw_dir;
    }
  }
  // A relative home would make the outbox depend on the current folder, so it is refused.
  if (home.empty() || home[0] != '/') {
    throw Failure(EXIT_CANT_CREATE, "no outbox: set QORMAILER_OUTBOX, XDG_DATA_HOME or HOME");
  }
  return home + "/.local/share";
}

// Makes every missing folder of `path` (but not `path` itself), private.
void make_parents(const std::string& path) {
  // Starts after the leading slash, and each later slash ends one parent. The last component has
  // no slash after it and so is never made here.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    std::string folder = path.substr(0, at);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      throw Failure(EXIT_CANT_CREATE,
                    "cannot create the outbox folder " + folder + ": " + std::strerror(errno));
    }
  }
}

}  // namespace

std::string default_outbox() {
  std::string root = environment("QORROOT");
  // Remembered because `root` may be replaced by the program's own root, which is accepted only
  // with the mark.
  bool root_given = !root.empty();
  if (!root_given) root = own_root();
  if (!root.empty() && exists(root + "/" + kInstalledRootMark)) {
    std::string outbox = user_data_folder() + "/qormail/outbox";
    make_parents(outbox);
    return outbox;
  }
  if (root_given) return root + "/outbox";
  throw Failure(EXIT_CANT_CREATE, "no outbox: set QORMAILER_OUTBOX or QORROOT");
}

}  // namespace qormailer
