// Reading of qormail's command line.
#include "command_line.h"

#include <stdexcept>

namespace qormail {

namespace {

// One such byte in a value makes statement_option quote it. A comma is not among them, so a,b goes
// out bare.
bool is_statement_delimiter(char c) {
  return c == ' ' || c == '\t' || c == '(' || c == ')' || c == '=' || c == ';' || c == '\'' ||
         c == '"' || c == '\r' || c == '\n';
}

// Splits at the first '=', so A=b=c sets A to "b=c". An empty value is accepted, an empty name is
// not, and a repeated name keeps its last value.
void add_system_option(CommandLine& line, const std::string& text) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) {
    throw std::invalid_argument("-o needs NAME=VALUE, not '" + text + "'");
  }
  line.system_options[text.substr(0, eq)] = text.substr(eq + 1);
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine line;
  int i = 1;
  // Advances the shared index onto the value, and the loop's own ++i then moves past it. The next
  // word is taken whatever it looks like, even if it starts with '-'.
  auto value_of = [&](const std::string& option) -> std::string {
    if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--") {
      ++i;
      break;
    }
    // An empty word or a lone "-" ends the options and becomes the physical name, which is how ''
    // can be given as the recipient.
    if (word.size() < 2 || word[0] != '-') break;
    if (word == "-o") {
      add_system_option(line, value_of(word));
    } else if (word.compare(0, 2, "-o") == 0) {
      // The exact "-o" has to be tested first, since this prefix matches it as well and would
      // leave an empty text to be refused.
      add_system_option(line, word.substr(2));
    } else if (word == "--open") {
      line.open_options = value_of(word);
    } else if (word.compare(0, 7, "--open=") == 0) {
      // The counts 7, 17 and 10 in these prefix tests are the lengths of the literals including
      // '=', and must change with them.
      line.open_options = word.substr(7);
    } else if (word == "-i") {
      line.input_file = value_of(word);
    } else if (word == "--input-encoding") {
      line.input_encoding = value_of(word);
    } else if (word.compare(0, 17, "--input-encoding=") == 0) {
      line.input_encoding = word.substr(17);
    } else if (word == "--no-directives") {
      line.no_directives = true;
    } else if (word == "--trace") {
      line.trace = true;
    } else if (word == "--help" || word == "-h") {
      line.help = true;
    } else if (word == "--version") {
      line.version = true;
    } else if (word == "-a" || word == "--account") {
      line.account = value_of(word);
    } else if (word.compare(0, 10, "--account=") == 0) {
      line.account = word.substr(10);
    } else if (word == "--show-options") {
      line.show_options = true;
    } else if (word == "--progress" || word == "--no-progress") {
      line.progress = word == "--progress";
    } else {
      throw std::invalid_argument("unknown option " + word);
    }
  }
  // These requests need no recipient, so any words after the options are left unread; a bad option
  // before that point has already thrown.
  if (line.help || line.version || line.show_options) return line;
  if (i >= argc) throw std::invalid_argument("the PHYSICAL-NAME (the recipient, or '') is missing");
  line.physical_name = argv[i++];
  for (; i < argc; ++i) {
    std::string option = argv[i];
    size_t eq = option.find('=');
    if (eq == std::string::npos || eq == 0) {
      throw std::invalid_argument("an assignment option is KEY=VALUE, not '" + option + "'");
    }
    line.assignment_options.push_back(option);
  }
  return line;
}

// Whether the value is one quoted string of the statement syntax: its opening quote is closed
// by its last byte, the quote doubled inside standing for one.
bool one_quoted_string(const std::string& value) {
  if (value.size() < 2 || (value[0] != '\'' && value[0] != '"')) return false;
  const char quote = value[0];
  for (size_t i = 1; i < value.size(); ++i) {
    if (value[i] != quote) continue;
    if (i == value.size() - 1) return true;
    // Reading i + 1 stays in range because a quote on the last byte has returned just above.
    if (value[i + 1] != quote) return false;
    ++i;
  }
  // Reached when no quote closes the value, as in 'it'' where the last two quotes form a pair.
  return false;
}

// Expects an '=' in the option, which parse_command_line has made sure of; only the first one
// splits, so the value may hold more.
std::string statement_option(const std::string& option) {
  size_t eq = option.find('=');
  std::string key = option.substr(0, eq);
  std::string value = option.substr(eq + 1);
  // A list, or a value quoted as a whole, is written as it stands; a value that only begins
  // with a quote ("Doe, John" <jd@example.com>) is quoted as a whole like any other.
  if (!value.empty() && (value[0] == '(' || one_quoted_string(value))) {
    return key + "=" + value;
  }
  // An empty value does not count as plain and is written as KEY=''.
  bool plain = !value.empty();
  for (char c : value) plain = plain && !is_statement_delimiter(c);
  if (plain) return key + "=" + value;
  std::string quoted = "'";
  // Doubling keeps an inner quote from ending the string: it's me becomes 'it''s me'.
  for (char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return key + "=" + quoted + "'";
}

std::string assignment_statement(const std::vector<std::string>& options) {
  std::string statement;
  for (const std::string& option : options) {
    if (!statement.empty()) statement += ' ';
    statement += statement_option(option);
  }
  return statement;
}

}  // namespace qormail
