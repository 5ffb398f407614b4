// Character sets: the names users write (utf8, latin1, wlatin1, shift-jis ...) as MIME charset
// names, and conversions between them through iconv.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qormailer {

// The MIME name for a name users know (lower case; unknown names pass through lower-cased).
std::string mime_charset(const std::string& name);

// The bytes converted from one charset to another; nothing when iconv does not know either
// name or a byte cannot be converted.
std::optional<std::string> convert_charset(const std::string& bytes, const std::string& from,
                                           const std::string& to);

// A conversion fed in pieces of any size: a character cut between two pieces waits for the
// rest. Each piece of converted bytes goes to `out` as it is made.
class CharsetConversion {
 public:
  using Out = std::function<void(std::string_view)>;
  CharsetConversion(const std::string& from, const std::string& to);
  ~CharsetConversion();
  CharsetConversion(const CharsetConversion&) = delete;
  CharsetConversion& operator=(const CharsetConversion&) = delete;

  bool ok() const;  // iconv knows both names
  // False when a byte cannot be converted.
  bool feed(std::string_view bytes, const Out& out);
  // False when the input ended inside a character; else writes the return to the initial
  // shift state.
  bool finish(const Out& out);

 private:
  void* cd_;
  std::string carry_;  // the start of a character the next piece completes
};

bool is_ascii(const std::string& bytes);
bool is_utf8(const std::string& bytes);

}  // namespace qormailer
