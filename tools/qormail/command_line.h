// The command line of qormail:
//   qormail [OPTIONS] PHYSICAL-NAME [ASSIGNMENT-OPTION ...]
// OPTIONS: -o NAME=VALUE (a host system option), --open 'OPTIONS', -i FILE, --input-encoding
// NAME, --no-directives, --trace, --help, --version, -a ACCOUNT, --show-options, --progress,
// --no-progress; "--" ends them. Each ASSIGNMENT-OPTION is one KEY=VALUE of the statement syntax.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qormail {

struct CommandLine {
  std::map<std::string, std::string> system_options;  // from -o
  std::string open_options;
  std::optional<std::string> input_file;
  std::optional<std::string> input_encoding;  // the encoding the input is written in
  bool no_directives = false;                 // every line is body text
  bool trace = false;
  bool help = false;
  bool version = false;
  std::optional<std::string> account;  // -a: the section of the configuration files
  bool show_options = false;
  std::optional<bool> progress;  // --progress, --no-progress; unset: when standard error is a terminal
  std::string physical_name;
  std::vector<std::string> assignment_options;  // as written on the command line
};

// Throws std::invalid_argument with the reason when the words are not a usable command line.
CommandLine parse_command_line(int argc, char** argv);

// One KEY=VALUE as a piece of the statement syntax: a value the shell has stripped of its
// quotes and that holds blanks or punctuation is quoted again (inner single quotes doubled); a
// value that begins with "(" or is one quoted string is passed as written.
std::string statement_option(const std::string& option);

// The assignment statement: every option as above, separated by blanks.
std::string assignment_statement(const std::vector<std::string>& options);

}  // namespace qormail
