// The assignment options' values checked against the session encoding; see option_text.h.
#include "option_text.h"

#include <cctype>
#include <string_view>

#include "input_encoding.h"

namespace qormail {

namespace {

// Option names whose values are bytes: a key is one of them when it abbreviates it, as the
// module's keyword lookup reads keys.
constexpr std::string_view kByteValued[] = {"ATTACH", "EMAILSYS", "EMAILPW"};

bool holds_bytes(std::string_view key) {
  std::string upper;
  for (char c : key) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (!upper.empty() && upper.back() == ' ') upper.pop_back();
  if (upper.empty()) return false;
  for (std::string_view name : kByteValued) {
    if (name.compare(0, upper.size(), upper) == 0) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> option_not_in_session_encoding(const std::vector<std::string>& options,
                                                          const std::string& session) {
  InputEncoding check(std::nullopt, session);
  for (const std::string& option : options) {
    size_t equals = option.find('=');
    std::string_view key(option.data(), equals == std::string::npos ? option.size() : equals);
    if (holds_bytes(key)) continue;
    if (!check.accept(option)) return option;
  }
  return std::nullopt;
}

}  // namespace qormail
