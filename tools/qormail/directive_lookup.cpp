// is_send_directive over the module's directive table; see directive_lookup.h.
#include "directive_lookup.h"

#include <cctype>
#include <string>

namespace qormail {

namespace {

// The directive names in the order of the module's table: the order decides abbreviations.
constexpr const char* kDirectiveNames[] = {
    "!EM_NEWMSG",  "!EM_SEND",        "!EM_ABORT", "!EM_SUBJECT", "!EM_ATTACH", "!EM_CC",
    "!EM_TO",      "!EM_FROM",        "!EM_REPLYTO", "!EM_SENDER", "!EM_CONTENTTYPE",
    "!EM_CT",      "!EM_TYPE",        "!EM_EXT",   "!EM_EXTENSION", "!EM_NAME",
};
constexpr std::string_view kSend = "!EM_SEND";

bool same_letter(char c, char upper) { return std::toupper(static_cast<unsigned char>(c)) == upper; }

// The first row that begins with the name, compared without regard to case.
std::string_view first_row(std::string_view name) {
  for (std::string_view row : kDirectiveNames) {
    if (name.size() > row.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < name.size(); ++i) same = same_letter(name[i], row[i]);
    if (same) return row;
  }
  return {};
}

}  // namespace

bool is_send_directive(std::string_view record) {
  size_t start = record.find_first_not_of(' ');
  if (start == std::string_view::npos) return false;
  std::string_view name = record.substr(start);
  if (name.size() < 4 || name[0] != '!' || !same_letter(name[1], 'E') ||
      !same_letter(name[2], 'M') || name[3] != '_') {
    return false;
  }
  for (size_t i = 4; i < name.size(); ++i) {
    if (name[i] == ' ') return false;
    if (name[i] == '!') return first_row(name.substr(0, i)) == kSend;
  }
  return false;
}

}  // namespace qormail
