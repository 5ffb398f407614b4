// The words of an EMAILSYS text: split_shell_words on any bytes writes no more than the text's
// length and one byte, and the words it gives, each quoted for the shell again and joined by
// blanks, split back into the very same words (so quoting them, as the mailer's command line
// does, hands the shell exactly those words and nothing to act on).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_host.h"
#include "unix/shell_words.h"

namespace {

using qor::fuzz::check;

bool split(const std::string& text, std::vector<std::string>* words) {
  // Exactly the room the splitter asks for, so any write past it is caught.
  std::unique_ptr<char[]> out(new char[text.size() + 1]);
  int32_t count = -1;
  if (qor::split_shell_words(text.data(), static_cast<int32_t>(text.size()), out.get(), &count) !=
      qor::RC_OK) {
    return false;
  }
  check(count >= 0 && static_cast<size_t>(count) <= text.size() / 2 + 1, "a sensible count");
  words->clear();
  const char* at = out.get();
  for (int32_t i = 0; i < count; ++i) {
    words->emplace_back(at);
    at += words->back().size() + 1;
    check(at <= out.get() + text.size() + 1, "the words lie inside their room");
  }
  return true;
}

std::string quoted(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return q + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  if (!split(text, &words)) return 0;
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    line += quoted(word);
  }
  std::vector<std::string> again;
  // A word holding a NUL byte ends early when read back; such texts cannot be a command line.
  if (text.find('\0') != std::string::npos) return 0;
  check(split(line, &again), "quoted words always split");
  check(again == words, "quoted words split back into themselves");
  return 0;
}
