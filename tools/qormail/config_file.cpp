// Reading a configuration file (see config_file.h).
#include "config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include "qor/descriptor.h"

namespace qormail {

namespace {

constexpr int EXIT_FAILED = 1;
// The limit is 1048576 bytes. A file of exactly that size is still read; one byte more is refused.
constexpr size_t kLargestFile = 1 << 20;  // a configuration file, not a mail spool

using Descriptor = qor::Descriptor;

// Only spaces and tabs count as blanks, and a text of nothing else gives "". For " a b " first is
// 1 and last is 3, so the 3 characters "a b" remain.
std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Plain ASCII ranges keep the accepted names the same in every locale. "_" counts as a letter, so
// an option name may begin with it.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_option_name(const std::string& name) {
  if (name.empty() || !is_letter(name[0])) return false;
  for (char c : name) {
    if (!is_letter(c) && !is_digit(c)) return false;
  }
  return true;
}

// Unlike an option name, a section name may begin with a digit or a punctuation character from the
// list.
bool is_section_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_letter(c) && !is_digit(c) && c != '-' && c != '.' && c != '@') return false;
  }
  return true;
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string mode_text(mode_t mode) {
  char text[8];
  // The mask drops the file type bits, so 0100644 reads "0644". At most four octal digits remain,
  // which fit the buffer with the closing NUL.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

void check_owner_only(const std::string& path, const struct stat& info, const std::string& why) {
  // Either read bit is enough to refuse: 0600 passes, 0640 and 0604 do not.
  if ((info.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  throw ConfigError(path + " " + why + ", but others can read it (mode " + mode_text(info.st_mode) +
                        "); make it readable by its owner only: chmod go-rwx " + path,
                    EXIT_FAILED);
}

// The options of a file choose the programs qormail runs (EMAILSYS, EMAILPWCOMMAND) and where
// the login goes, so a file that a user other than this one or root can change is not used.
void check_changed_by_owner_only(const std::string& path, const struct stat& info) {
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    throw ConfigError(path + " is not used: it belongs to another user (uid " +
                          std::to_string(info.st_uid) + "), who could change the options it sets",
                      EXIT_FAILED);
  }
  if ((info.st_mode & S_IWOTH) != 0) {
    throw ConfigError(path + " is not used: every user may change it (mode " +
                          mode_text(info.st_mode) + "); make it writable by its owner only: " +
                          "chmod go-w " + path,
                      EXIT_FAILED);
  }
}

std::string read_whole(int fd, const std::string& path) {
  std::string text;
  char block[65536];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ConfigError("cannot read " + path + ": " + std::strerror(errno), EXIT_FAILED);
    if (n == 0) return text;
    text.append(block, static_cast<size_t>(n));
    // Tested after every block, so an oversized file stops the loop at most one block past the
    // limit instead of being held whole.
    if (text.size() > kLargestFile) {
      throw ConfigError(path + " is larger than a configuration file can be (1 MiB)", EXIT_FAILED);
    }
  }
}

void parse(ConfigFile& file, const std::string& text) {
  // Points at the section that receives the options. Adding sections to a std::map does not move
  // the existing ones, so the pointer stays valid. The default section exists even for an empty
  // file.
  std::map<std::string, ConfigValue>* section = &file.sections[kDefaultSection];
  int number = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string raw = text.substr(at, end - at);
    // After a last line without a line feed this is one past the size, which ends the loop.
    at = end + 1;
    ++number;
    // Must come before the trimming, which leaves "\r" alone: a CR LF file would otherwise fail
    // the "]" and closing quote tests below.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = trimmed(raw);
    std::string where = file.path + ":" + std::to_string(number) + ": ";
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // A lone "[" fails the "]" test, so the length size - 2 is taken only from two characters
      // up. "[ work ]" gives "work"; "[work] # x" is refused.
      std::string name = line.back() == ']' ? trimmed(line.substr(1, line.size() - 2)) : "";
      if (!is_section_name(name)) {
        throw ConfigError(where + "a section is [NAME] (letters, digits, _ - . @), not " + line,
                          EXIT_FAILED);
      }
      // A section named again goes on filling the same map, and "[default]" returns to the one the
      // file began with.
      section = &file.sections[name];
      continue;
    }
    size_t eq = line.find('=');
    // The first "=" splits the line, so a value may hold more of them. Without one the name is
    // empty and refused below, so eq + 1 is never computed from npos.
    std::string name = eq == std::string::npos ? "" : trimmed(line.substr(0, eq));
    if (!is_option_name(name)) {
      throw ConfigError(where + "expected NAME = VALUE, [SECTION] or a # comment", EXIT_FAILED);
    }
    std::string value = trimmed(line.substr(eq + 1));
    // The size test keeps a single quote character from counting as both ends of a pair. Blanks
    // inside the quotes survive, since the trimming is already done.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    (*section)[upper(name)] = ConfigValue{value, number};
  }
}

bool holds_password(const ConfigFile& file) {
  for (const auto& [name, options] : file.sections) {
    // An exact match is enough because parse stores the names in upper case.
    if (options.count("EMAILPW") != 0) return true;
  }
  return false;
}

}  // namespace

std::optional<ConfigFile> read_config_file(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    // Only a path that does not exist counts as no file; any other failure, such as a denied
    // permission, is an error.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw ConfigError("cannot read " + path + ": " + std::strerror(errno), EXIT_FAILED);
  }
  struct stat info;
  // Asks about the open descriptor, not the path, so the owner and mode checked belong to the very
  // file that is read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw ConfigError("cannot read " + path + ": not a regular file", EXIT_FAILED);
  }
  check_changed_by_owner_only(path, info);
  ConfigFile file;
  file.path = path;
  parse(file, read_whole(fd.get(), path));
  // Has to follow the parsing, which alone shows whether a password is present; a file without one
  // may be readable by others.
  if (holds_password(file)) check_owner_only(path, info, "holds EMAILPW");
  return file;
}

void require_owner_only(const std::string& path, const std::string& why) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return;
  check_owner_only(path, info, why);
}

}  // namespace qormail
