// Reading of /etc/mime.types: one type per line followed by its extensions; "#" starts a comment.
#include "mime_types.h"

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

namespace qormailer {

namespace {

// Maps file extensions to content types through a table read once from the system registry. Keys
// are lowered both when the table is filled and when it is searched, which makes lookups ignore
// case.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::map<std::string, std::string> load_registry() {
  // emplace keeps the first entry, so an extension listed under two types belongs to the earlier
  // line.
  std::map<std::string, std::string> types;
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string type, ext;
    // Blank and comment-only lines have no first word.
    if (!(words >> type)) continue;
    while (words >> ext) types.emplace(lower(ext), type);
  }
  return types;
}

}  // namespace

std::string content_type_for_extension(const std::string& ext) {
  static const std::map<std::string, std::string> registry = load_registry();
  auto it = registry.find(lower(ext));
  return it != registry.end() ? it->second : "";
}

}  // namespace qormailer
