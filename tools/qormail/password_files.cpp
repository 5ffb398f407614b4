// Checking the files that password options name (see password_files.h).
#include "password_files.h"

#include <sys/stat.h>

#include "config_file.h"

namespace qormail {

namespace {

// Options whose value is a command line that may read the secret from a file.
constexpr const char* kPasswordCommandOptions[] = {"EMAILPWCOMMAND"};

// stat follows symbolic links, so a link to a regular file counts; a missing path or a directory
// gives false.
bool is_regular_file(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::vector<std::string> command_words(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word so that an empty pair of quotes still yields an empty word.
  bool in_word = false;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    // A backslash that ends the command has nothing to escape and is kept as a plain character.
    if (c == '\\' && i + 1 < command.size()) {
      word += command[++i];
    } else if (c == '\'') {
      size_t end = command.find('\'', i + 1);
      // An unclosed quote takes the rest of the command as its text.
      if (end == std::string::npos) end = command.size();
      word += command.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      for (++i; i < command.size() && command[i] != '"'; ++i) {
        // Inside double quotes a backslash is dropped only before a quote, backslash, dollar or
        // backquote; "a\b" keeps it.
        bool escaped = command[i] == '\\' && i + 1 < command.size() &&
                       std::string("\"\\$`").find(command[i + 1]) != std::string::npos;
        if (escaped) ++i;
        word += command[i];
      }
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

void check_password_files(const std::string& name, const std::string& value) {
  for (const char* option : kPasswordCommandOptions) {
    if (name != option) continue;
    std::vector<std::string> words = command_words(value);
    for (size_t i = 1; i < words.size(); ++i) {
      // Words that name no regular file, such as flags, are passed over.
      if (is_regular_file(words[i])) require_owner_only(words[i], std::string("is named in ") + option);
    }
  }
}

}  // namespace qormail
