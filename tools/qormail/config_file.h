// Configuration files of host options.
//
//   # a comment (a line whose first non-blank character is "#")
//   EMAILHOST = mail.example.com      lines before any section belong to [default]
//   [work]                            a section, chosen with qormail -a work (or QOR_ACCOUNT)
//   EMAILPORT = 587
//   EMAILPW = "two words"             one pair of double quotes around a value is taken away
//
// A NAME is a letter or "_" and then letters, digits and "_"; it is read in upper case, as the
// host options are named. A VALUE is the rest of the line, without the blanks around it; "#"
// inside it is part of it (a password may hold one). A section name is letters, digits and
// "_", "-", ".", "@". Within a section the last line for a name wins. A file that holds EMAILPW
// in any section is refused unless only its owner can read it; any file is refused when it
// belongs to a user other than this one or root, or when every user may write to it.
//
// read_config_file throws ConfigError (the file, the line and what is wrong) for a file that
// exists but cannot be read or used; a missing file is no file.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace qormail {

class ConfigError : public std::runtime_error {
 public:
  ConfigError(const std::string& message, int exit_status)
      : std::runtime_error(message), exit_status_(exit_status) {}
  int exit_status() const { return exit_status_; }

 private:
  int exit_status_;
};

struct ConfigValue {
  std::string value;
  int line = 0;
};

struct ConfigFile {
  std::string path;
  // Section name ("default" for [default] and the lines before any section) to its options.
  std::map<std::string, std::map<std::string, ConfigValue>> sections;
};

// The name of the section used when no account is chosen.
inline constexpr char kDefaultSection[] = "default";

std::optional<ConfigFile> read_config_file(const std::string& path);

// Refuses (ConfigError) a file that others than its owner can read; `why` says what it holds or
// how it is used, for the message. Missing files are left to whoever opens them.
void require_owner_only(const std::string& path, const std::string& why);

}  // namespace qormail
