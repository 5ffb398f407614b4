// Showing the host options in force (see show_options.h).
#include "show_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "terminal_text.h"

namespace qormail {

namespace {

// Prints the options in three steps: commented header lines, then the options given with their
// sources, then a built-in line for each table name not given. The table holds display texts only,
// so changing an entry alters what is printed and not what the module does. The end of a name
// decides whether a given value is masked; other given values, sources and paths pass through
// terminal_text before they reach the stream.
struct BuiltInOption {
  const char* name;
  const char* value;  // what the module does when the option is absent
};

// The host options the module reads, with what applies when none is given.
constexpr BuiltInOption kBuiltInOptions[] = {
    {"EMAILSYS", "$QORROOT/utilities/bin/qormailer (the mailer road; SMTP: the SMTP road)"},
    {"EMAILHOST", "localhost"},
    {"EMAILPORT", "25 (587 with EMAILTLS=STARTTLS, 465 with EMAILTLS=SSL)"},
    {"EMAILTLS", "NONE"},
    {"EMAILTLSVERIFY", "YES"},
    {"EMAILAUTH", "PLAIN or LOGIN when the server offers one and a login is known, else none"},
    {"EMAILAUTHCLEAR", "NO"},
    {"EMAILHELO", "the host's qualified name, else the local address literal"},
    {"EMAILEHLO", "NO"},
    {"EMAILNODIRECTIVES", "NO"},
    {"EMAILATTACHMAX", "1G"},
    {"MAILERTIMEOUT", "600"},
    {"EMAILTIMEOUT", "none: each phase its own"},
    {"EMAILCONNECTTIMEOUT", "30"},
    {"EMAILGREETINGTIMEOUT", "300"},
    {"EMAILHELOTIMEOUT", "300"},
    {"EMAILSTARTTLSTIMEOUT", "300"},
    {"EMAILAUTHTIMEOUT", "300"},
    {"EMAILMAILTIMEOUT", "300"},
    {"EMAILRCPTTIMEOUT", "300"},
    {"EMAILDATATIMEOUT", "120"},
    {"EMAILTEXTTIMEOUT", "180"},
    {"EMAILDOTTIMEOUT", "600"},
    {"EMAILQUITTIMEOUT", "300"},
    {"EMAILDEADLINE", "none"},
};

// Parts of a name that mark its value as a secret.
constexpr const char* kSecretNameEndings[] = {"PW", "PASSWORD", "SECRET", "TOKEN"};

constexpr char kMask[] = "********";

// The sizes are compared first because the subtraction would wrap around for a text shorter than
// the ending.
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// Case counts and only the end is compared: EMAILPW matches PW, a name such as PWFILE does not.
bool is_secret_option(const std::string& name) {
  for (const char* ending : kSecretNameEndings) {
    if (ends_with(name, ending)) return true;
  }
  return false;
}

void show_options(std::ostream& out, const HostOptions& options, const std::string& account) {
  out << "# files:";
  const char* separator = " ";
  for (const std::string& path : config_file_paths()) {
    struct stat info;
    // A system file kept from this user is left out (host_options.h), not read.
    const char* state = " (read)";
    if (::stat(path.c_str(), &info) != 0) {
      state = " (none)";
    } else if (::access(path.c_str(), R_OK) != 0) {
      state = " (cannot be read: not used)";
    }
    out << separator << terminal_text(path) << state;
    separator = ", ";
  }
  const char* root = std::getenv("QORROOT");
  out << "\n# root: " << terminal_text(root != nullptr ? root : "") << "\n# account: " << terminal_text(account.empty() ? kDefaultSection : account) << "\n";
  for (const auto& [name, option] : options) {
    out << name << " = " << (is_secret_option(name) ? kMask : terminal_text(option.value)) << "  ("
        << terminal_text(option.source) << ")\n";
  }
  for (const BuiltInOption& builtin : kBuiltInOptions) {
    if (options.count(builtin.name) != 0) continue;
    out << builtin.name << " = " << builtin.value << "  (built-in default)\n";
  }
}

}  // namespace qormail
