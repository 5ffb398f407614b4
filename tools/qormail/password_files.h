// Files named by a password option must be private: a command that prints the secret
// (EMAILPWCOMMAND = cat /home/me/.mail-secret) reads it from a file, and that file is as secret
// as a password written into the configuration file. Each word of the option's value after the
// program's own that names an existing regular file must be readable by its owner only; else
// ConfigError says which file, which option, and how to fix it.
#pragma once

#include <string>
#include <vector>

namespace qormail {

// Checks the files named by `value` when `name` is a password option; other options pass.
void check_password_files(const std::string& name, const std::string& value);

// The words of a command the POSIX way: blanks separate, '...' is literal, "..." and a backslash
// escape as the shell's do; nothing is expanded.
std::vector<std::string> command_words(const std::string& command);

}  // namespace qormail
