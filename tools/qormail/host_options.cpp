// Gathering the host options in force (see host_options.h).
#include "host_options.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "password_files.h"
#include "terminal_text.h"

namespace qormail {

namespace {

// Merges options from the command line, the environment and the configuration files into one map,
// where the first source to set a name keeps it. Precedence therefore rests on the order of the
// steps in gather_host_options: moving one changes which value wins. Files are all read before any
// section is taken, because the chosen account's section in every file goes before [default] in
// any file. Each value carries a text saying where it came from.
constexpr int EXIT_USAGE = 64;
constexpr char kSystemConfig[] = "/etc/qormail.conf";
constexpr char kAccountVariable[] = "QOR_ACCOUNT";

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string home_folder() {
  // An empty HOME counts as unset, and the user database is asked instead.
  std::string home = environment_value("HOME");
  if (!home.empty()) return home;
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// Sets every option of one section of one file that nothing stronger has set.
void take_section(HostOptions& options, const ConfigFile& file, const std::string& section) {
  auto found = file.sections.find(section);
  if (found == file.sections.end()) return;
  for (const auto& [name, entry] : found->second) {
    if (options.count(name) != 0) continue;
    options[name] = {entry.value,
                     file.path + " [" + section + "] line " + std::to_string(entry.line)};
  }
}

}  // namespace

std::vector<std::string> config_file_paths() {
  std::vector<std::string> paths;
  std::string config = environment_value("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored in favour of the home folder, so the file found never
  // depends on the current folder.
  if (config.empty() || config[0] != '/') {
    std::string home = home_folder();
    config = home.empty() || home[0] != '/' ? "" : home + "/.config";
  }
  if (!config.empty()) paths.push_back(config + "/qormail/config");
  if (std::string system = system_config_path(); !system.empty()) paths.push_back(system);
  return paths;
}

std::string system_config_path() {
  const char* system = std::getenv("QORMAIL_SYSTEM_CONFIG");
  // Unset and empty differ here, which environment_value could not tell: unset means the usual
  // path, empty means no system file.
  return system == nullptr ? kSystemConfig : system;
}

std::string chosen_account(const CommandLine& line) {
  return line.account ? *line.account : environment_value(kAccountVariable);
}

HostOptions gather_host_options(const CommandLine& line, char** environment) {
  HostOptions options;
  for (const auto& [name, value] : line.system_options) options[name] = {value, "-o"};
  for (char** entry = environment; *entry != nullptr; ++entry) {
    std::string text = *entry;
    size_t eq = text.find('=');
    // An entry with nothing between "QOR_" and "=" is skipped. For QOR_EMAILPORT=587, eq is 13 and
    // the name is the 9 characters from position 4.
    if (text.compare(0, 4, "QOR_") != 0 || eq == std::string::npos || eq == 4) continue;
    std::string name = text.substr(4, eq - 4);
    if ("QOR_" + name == kAccountVariable || options.count(name) != 0) continue;
    options[name] = {text.substr(eq + 1), "environment QOR_" + name};
  }

  std::vector<ConfigFile> files;
  // The access test has to come before read_config_file, which throws for a file it may not open;
  // only a missing file is passed over there.
  for (const std::string& path : config_file_paths()) {
    // The system's file may be kept from other users (it may hold a password): without it they
    // go on with their own options, told why.
    if (path == system_config_path() && ::access(path.c_str(), R_OK) != 0 && errno == EACCES) {
      std::cerr << "qormail: " << terminal_text(path) << " cannot be read (" << std::strerror(errno)
                << "); its options are not used\n";
      continue;
    }
    if (std::optional<ConfigFile> file = read_config_file(path)) files.push_back(std::move(*file));
  }
  std::string account = chosen_account(line);
  // Naming "default" is the same as choosing no account, so it does not fail when there is no file
  // at all.
  if (!account.empty() && account != kDefaultSection) {
    bool found = false;
    for (const ConfigFile& file : files) {
      // An account in just one of the files is enough; take_section does nothing for a file
      // without it.
      found = found || file.sections.count(account) != 0;
      take_section(options, file, account);
    }
    if (!found) {
      std::string where;
      for (const std::string& path : config_file_paths()) where += (where.empty() ? "" : " or ") + path;
      throw ConfigError("no account [" + account + "] in " + (where.empty() ? "any file" : where),
                        EXIT_USAGE);
    }
  }
  for (const ConfigFile& file : files) take_section(options, file, kDefaultSection);

  // Runs after the merge, so a value that a stronger source has overridden is not checked.
  for (const auto& [name, option] : options) check_password_files(name, option.value);
  return options;
}

}  // namespace qormail
