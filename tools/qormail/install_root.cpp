// Finding the root from the program's own location (see install_root.h).
#include "install_root.h"

#include <sys/stat.h>
#include <unistd.h>

namespace qormail {

namespace {

// From the program's folder to a root, in the order they are tried.
constexpr const char* kRootsFromProgram[] = {"..", "../lib/qormail"};

constexpr char kModuleInRoot[] = "/lib/libqorvmail.so";

bool is_file(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// `folder`/`relative` with the ".." steps taken, so that QORROOT and the messages read plainly.
std::string joined(const std::string& folder, const std::string& relative) {
  std::string path = folder;
  size_t at = 0;
  while (at < relative.size()) {
    size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    std::string step = relative.substr(at, end - at);
    if (step == "..") {
      size_t cut = path.find_last_of('/');
      path = cut == std::string::npos || cut == 0 ? "/" : path.substr(0, cut);
    } else if (!step.empty() && step != ".") {
      path += (path == "/" ? "" : "/") + step;
    }
    at = end + 1;
  }
  return path;
}

}  // namespace

std::string program_folder() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string program(path, static_cast<size_t>(n));
  size_t cut = program.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : program.substr(0, cut);
}

std::string root_for_program_folder(const std::string& folder) {
  for (const char* relative : kRootsFromProgram) {
    std::string root = joined(folder, relative);
    if (is_file(root + kModuleInRoot)) return root;
  }
  return joined(folder, kRootsFromProgram[0]);
}

}  // namespace qormail
