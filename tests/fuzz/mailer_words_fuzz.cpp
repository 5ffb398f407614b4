// The words of the mailer's command line: each text is made one shell word by quoteword, and a
// POSIX shell word splitter of our own reads the six words joined by blanks back. The line must
// split into exactly six words, nothing in it may be left to the shell to interpret (no unquoted
// or double-quoted expansion, operator or glob character), and each word must equal the text
// the mailer is meant to receive: the text itself, a list without its parentheses, a quoted
// value without its quotes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_host.h"
#include "unix/hxemail.h"

namespace {

using qor::fuzz::check;

// Splits a command line as a POSIX shell does before expansion: blanks separate words, single
// quotes keep everything, a backslash keeps the next byte. Anything the shell would act on
// (operators, expansions, globs, comments, a double-quoted part, an unclosed quote) makes the
// line unsafe: no value is returned.
std::optional<std::vector<std::string>> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    if (c == '\'') {
      size_t close = line.find('\'', i + 1);
      if (close == std::string::npos) return std::nullopt;
      word.append(line, i + 1, close - i - 1);
      i = close;
      in_word = true;
      continue;
    }
    if (c == '"') {
      // Our own quoting uses a double-quoted part only for a lone single quote.
      if (i + 2 < line.size() && line[i + 1] == '\'' && line[i + 2] == '"') {
        word += '\'';
        i += 2;
        in_word = true;
        continue;
      }
      return std::nullopt;
    }
    if (c == '\\') {
      if (i + 1 >= line.size()) return std::nullopt;
      word += line[++i];
      in_word = true;
      continue;
    }
    if (std::strchr("|&;<>()$`*?[]#~=%{}!", c) != nullptr) return std::nullopt;
    word += c;
    in_word = true;
  }
  if (in_word) words.push_back(word);
  return words;
}

// The text the mailer is meant to receive for a field.
std::string expected_word(const std::string& text) {
  const size_t n = text.size();
  if (n > 0 && text[0] == '(') {
    size_t end = n;
    while (end > 1 && (text[end - 1] == ')' || text[end - 1] == ' ')) --end;
    return text.substr(1, end - 1);
  }
  if (n >= 2 && (text[0] == '\'' || text[0] == '"') && text[n - 1] == text[0]) {
    const char quote = text[0];
    std::string inner;
    for (size_t i = 1; i + 1 < n; ++i) {
      if (text[i] == quote && i + 2 < n && text[i + 1] == quote) ++i;
      inner += text[i];
    }
    return inner;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  // Up to six texts, separated by NUL bytes (a field is a C string).
  std::vector<std::string> texts;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (texts.size() < 6) {
    size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    texts.push_back(input.substr(start, end - start));
    if (end >= input.size()) break;
    start = end + 1;
  }
  while (texts.size() < 6) texts.emplace_back();

  std::string line;
  for (const std::string& text : texts) {
    std::unique_ptr<char[]> word(new char[2 + 5 * text.size()]);
    int32_t n = qor::quoteword(word.get(), text.c_str());
    check(n >= 2 && static_cast<size_t>(n) <= 2 + 5 * text.size(), "the word fits its room");
    std::optional<std::vector<std::string>> alone = split_words(std::string(word.get(), n));
    check(alone.has_value(), "the shell takes the word literally");
    const std::string expected = expected_word(text);
    check(alone->size() == 1 && (*alone)[0] == expected,
          "the word reads back as the text the mailer is meant to receive");
    if (!line.empty()) line += ' ';
    line.append(word.get(), static_cast<size_t>(n));
  }
  std::optional<std::vector<std::string>> words = split_words(line);
  check(words.has_value() && words->size() == 6, "the line has six words");
  for (size_t i = 0; i < 6; ++i) {
    check((*words)[i] == expected_word(texts[i]), "each word of the line is its text");
  }
  return 0;
}
