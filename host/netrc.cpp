// The user's netrc file as a source of a login's secret (netrc_secret, login_secret.h).
//
// The file is $HOME/.netrc (the home directory of the user's entry when HOME is unset). It is a
// sequence of blank-separated words: `machine NAME` or `default` start an entry, which `login`,
// `password` and `account` (each followed by its word) complete; `macdef NAME` is followed by a
// macro that ends at the first empty line and is passed over. A word may be written in double
// quotes, with a backslash taking the next character as it is. The first entry for the machine
// (compared without regard to case) whose login is the one asked for, or that names none, wins;
// `default` serves when no machine entry does. An entry found in a file that is not the user's
// own, or that others may read or change, is refused instead of used, as a secret stored there
// is no longer one.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "login_secret.h"
#include "qor/host.h"
#include "services.h"

namespace qor::kit {

namespace {

constexpr off_t NETRC_MAX_BYTES = 1 << 20;

Status refuse(const std::string& why) {
  Host::current()->set_inserts({why});
  return RC_AUTHFAIL;
}

std::string netrc_path() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.netrc";
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> room(16384);
  if (::getpwuid_r(::geteuid(), &entry, room.data(), room.size(), &found) != 0 || found == nullptr) {
    return "";
  }
  return std::string(found->pw_dir) + "/.netrc";
}

// The bytes of the file, wiped when they go.
struct FileBytes {
  std::vector<char> bytes;
  ~FileBytes() {
    if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
  }
};

// Reads the words of the file one after another; a quoted word loses its quotes and escapes.
class WordReader {
 public:
  explicit WordReader(const std::vector<char>& bytes) : bytes_(bytes) {}

  // The next word into `word` (wiped first); false at the end of the file.
  bool next(SecretText* word) {
    word->clear();
    while (at_ < bytes_.size() && is_blank(bytes_[at_])) ++at_;
    if (at_ >= bytes_.size()) return false;
    if (bytes_[at_] == '"') {
      ++at_;
      while (at_ < bytes_.size() && bytes_[at_] != '"') {
        if (bytes_[at_] == '\\' && at_ + 1 < bytes_.size()) ++at_;
        word->append(&bytes_[at_++], 1);
      }
      if (at_ < bytes_.size()) ++at_;  // the closing quote
      return true;
    }
    while (at_ < bytes_.size() && !is_blank(bytes_[at_])) word->append(&bytes_[at_++], 1);
    return true;
  }

  // Passes over a macro definition: everything up to the first empty line.
  void skip_macro() {
    while (at_ < bytes_.size() && bytes_[at_] != '\n') ++at_;  // the rest of the macdef line
    if (at_ < bytes_.size()) ++at_;
    while (at_ < bytes_.size()) {
      if (bytes_[at_] == '\n') return;
      while (at_ < bytes_.size() && bytes_[at_] != '\n') ++at_;
      if (at_ < bytes_.size()) ++at_;
    }
  }

 private:
  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  const std::vector<char>& bytes_;
  size_t at_ = 0;
};

// One entry as the file describes it.
struct Entry {
  bool present = false;
  bool is_default = false;
  std::string machine;
  bool has_login = false;
  std::string login;
  bool has_password = false;
  SecretText password;
};

bool serves(const Entry& entry, const std::string& login) {
  return entry.present && entry.has_password && (!entry.has_login || entry.login == login);
}

}  // namespace

Status netrc_secret(const std::string& machine, const std::string& login, SecretText* secret) {
  std::string path = netrc_path();
  if (path.empty()) return HOST_RC_NOOPTION;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return HOST_RC_NOOPTION;
    return refuse(path + " cannot be read: " + std::strerror(errno));
  }
  struct stat facts {};
  FileBytes file;
  bool read_whole = false;
  if (::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode) && facts.st_size <= NETRC_MAX_BYTES) {
    file.bytes.resize(static_cast<size_t>(facts.st_size));
    size_t done = 0;
    while (done < file.bytes.size()) {
      ssize_t n = ::read(fd, file.bytes.data() + done, file.bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    file.bytes.resize(done);  // a file that shrank meanwhile: what was read
    read_whole = true;
  }
  ::close(fd);
  if (!read_whole) return refuse(path + " is not a regular file of at most 1 MiB");

  WordReader words(file.bytes);
  SecretText word;
  Entry current;
  Entry fallback;  // the default entry
  bool found = false;
  auto settle = [&]() {  // the entry just ended: does it serve?
    if (!serves(current, login)) return;
    if (!current.is_default && strcasecmp(current.machine.c_str(), machine.c_str()) == 0) {
      found = true;
    } else if (current.is_default && !fallback.present) {
      fallback.present = true;
      fallback.has_password = true;
      fallback.password.append(current.password.value().data(), current.password.value().size());
    }
  };
  while (!found && words.next(&word)) {
    const std::string& keyword = word.value();
    if (keyword == "machine" || keyword == "default") {
      settle();
      if (found) break;
      bool is_default = keyword == "default";
      current.present = true;
      current.is_default = is_default;
      current.has_login = false;
      current.login.clear();
      current.has_password = false;
      current.password.clear();
      current.machine.clear();
      if (!is_default && words.next(&word)) current.machine = word.value();
    } else if (keyword == "login" && words.next(&word)) {
      current.has_login = true;
      current.login = word.value();
    } else if (keyword == "password" && words.next(&word)) {
      current.has_password = true;
      current.password.clear();
      current.password.append(word.value().data(), word.value().size());
    } else if (keyword == "account") {
      words.next(&word);
    } else if (keyword == "macdef") {
      words.next(&word);
      words.skip_macro();
    }
  }
  if (!found) settle();
  const Entry* chosen = found ? &current : fallback.present ? &fallback : nullptr;
  if (chosen == nullptr) return HOST_RC_NOOPTION;

  if (facts.st_uid != ::geteuid()) {
    return refuse(path + " is not used: it does not belong to this user");
  }
  if ((facts.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(facts.st_mode & 07777));
    return refuse(path + " is not used: other users may read or change it (mode " + mode +
                  "); make it readable by its owner only (chmod 600)");
  }
  secret->clear();
  secret->append(chosen->password.value().data(), chosen->password.value().size());
  return 0;
}

}  // namespace qor::kit
