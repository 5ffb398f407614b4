// The host options qormail hands to the host, gathered from every place they may come from, each
// with where it came from. From the strongest to the weakest:
//   -o NAME=VALUE               the command line
//   QOR_<NAME>                  the environment (QOR_ACCOUNT only chooses the section)
//   [ACCOUNT]                   the section chosen with -a ACCOUNT, else $QOR_ACCOUNT
//   [default]                   the section used by every account
// and, in each section, the user's file before the system's:
//   $XDG_CONFIG_HOME/qormail/config, else ~/.config/qormail/config
//   /etc/qormail.conf (QORMAIL_SYSTEM_CONFIG names another; empty: none)
// The built-in defaults (kBuiltInOptions) are only shown, never set: the module applies its own
// when an option is absent, exactly as without any file.
//
// gather_host_options throws ConfigError: for a file it cannot use, for an account that no file
// has (exit status 64), and for a file named by a password option that others can read.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "command_line.h"
#include "config_file.h"

namespace qormail {

struct OptionInForce {
  std::string value;
  std::string source;  // for the user: "-o", "environment QOR_EMAILHOST", "FILE [work] line 3"
};

using HostOptions = std::map<std::string, OptionInForce>;

// The two files, in the order they are read (the user's, then the system's); a file that cannot
// be named (no HOME) is left out.
std::vector<std::string> config_file_paths();

// The system's file: /etc/qormail.conf, or $QORMAIL_SYSTEM_CONFIG when set ("" for none). When
// other users may not read it, it is left out with a warning on standard error.
std::string system_config_path();

// The section chosen: -a ACCOUNT, else $QOR_ACCOUNT; "" for none.
std::string chosen_account(const CommandLine& line);

HostOptions gather_host_options(const CommandLine& line, char** environment);

}  // namespace qormail
