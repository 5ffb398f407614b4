// Reading of ATTACH texts.
#include "attach_text.h"

#include <cctype>

#include "failure.h"

namespace qormailer {

namespace {

// Turns an ATTACH text into one AttachSpec per file. parse_attach tells a single path from a list;
// parse_list walks the list and hands each option to store, which sets a field of the path read
// last. fill_defaults derives a missing name or extension once the options are known. The work is
// on text alone, no file is opened, and errors quote the whole text as it was given.
enum class Field { none, name, ext, content_type, encoding, outencoding };

struct Keyword {
  const char* word;
  Field field;
};

// The option words of the module in the order of its tables (options, then directives).
constexpr Keyword KEYWORDS[] = {
    {"SUBJECT", Field::none},        {"RECFM", Field::none},
    {"LRECL", Field::none},          {"FLAGS", Field::none},
    {"EMAILSYS", Field::none},       {"EMAILID", Field::none},
    {"EMAILPW", Field::none},        {"ENCODING", Field::encoding},
    {"OUTENCODING", Field::outencoding}, {"ATTACH", Field::none},
    {"CC", Field::none},             {"TO", Field::none},
    {"FROM", Field::none},           {"REPLYTO", Field::none},
    {"SENDER", Field::none},         {"TYPE", Field::content_type},
    {"CT", Field::content_type},     {"CONTENT_TYPE", Field::content_type},
    {"CONTENT-TYPE", Field::content_type}, {"EXT", Field::ext},
    {"EXTENSION", Field::ext},       {"NAME", Field::name},
    {"!EM_NEWMSG", Field::none},     {"!EM_SEND", Field::none},
    {"!EM_ABORT", Field::none},      {"!EM_SUBJECT", Field::none},
    {"!EM_ATTACH", Field::none},     {"!EM_CC", Field::none},
    {"!EM_TO", Field::none},         {"!EM_FROM", Field::none},
    {"!EM_REPLYTO", Field::none},    {"!EM_SENDER", Field::none},
    {"!EM_CONTENTTYPE", Field::none}, {"!EM_CT", Field::none},
    {"!EM_TYPE", Field::content_type}, {"!EM_EXT", Field::ext},
    {"!EM_EXTENSION", Field::ext},   {"!EM_NAME", Field::name},
};

bool is_quote(char c) { return c == '\'' || c == '"'; }

Failure bad(const std::string& why, const std::string& text) {
  return Failure(EXIT_DATA, "ATTACH text " + why + ": " + text);
}

// Table order settles ambiguous abbreviations: "E" meets EMAILSYS first and gives none, "EN"
// reaches ENCODING and "EX" reaches EXT. Moving a row can therefore change which short forms are
// accepted. A name longer than a keyword does not match it.
Field option_field(std::string name) {
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Keyword& k : KEYWORDS) {
    if (std::string(k.word).compare(0, name.size(), name) == 0) return k.field;
  }
  return Field::none;
}

// An option repeated for the same file overwrites the earlier value.
void store(AttachSpec& item, const std::string& name, const std::string& value,
           const std::string& text) {
  switch (option_field(name)) {
    case Field::name: item.name = value; break;
    case Field::ext:
      item.ext = value;
      // Keeps EXT='' apart from no EXT at all: the first means no extension, the second asks for
      // the default.
      item.ext_given = true;
      break;
    case Field::content_type: item.content_type = value; break;
    case Field::encoding: item.encoding = value; break;
    case Field::outencoding: item.outencoding = value; break;
    case Field::none: throw bad("has an option that is not a per-file option (" + name + ")", text);
  }
}

// Name and extension of the path, the way the host's path splitter gives them.
void fill_defaults(AttachSpec& item, const std::string& text) {
  // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the whole path is the
  // base.
  std::string base = item.path.substr(item.path.find_last_of('/') + 1);
  size_t dot = base.find_last_of('.');
  // The last dot splits: "a.tar.gz" gives "a.tar" and "gz". A leading dot does not, so ".profile"
  // is all name and its extension becomes "txt".
  std::string split_name = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
  std::string split_ext = dot == std::string::npos || dot == 0 ? "" : base.substr(dot + 1);
  // An empty NAME= counts as not given. A path ending in a slash fails only here, so a NAME= with
  // a value makes it acceptable.
  if (item.name.empty()) {
    if (split_name.empty()) throw bad("names a path without a file name", text);
    item.name = split_name;
  }
  if (!item.ext_given) item.ext = split_ext.empty() ? "txt" : split_ext;
}

std::vector<AttachSpec> parse_list(const std::string& list, const std::string& text) {
  std::vector<AttachSpec> specs;
  size_t at = 0;
  auto skip_blanks = [&] {
    while (at < list.size() && list[at] == ' ') ++at;
  };
  // Expects `at` on the opening quote and leaves it just past the closing one. The value ends at
  // the next quote of the same kind, so the other kind may stand inside it; doubling a quote does
  // not escape it.
  auto quoted = [&](const char* what) {
    char quote = list[at];
    size_t close = list.find(quote, at + 1);
    if (close == std::string::npos) throw bad(std::string("has ") + what + " without its closing quote", text);
    std::string value = list.substr(at + 1, close - at - 1);
    at = close + 1;
    return value;
  };
  for (skip_blanks(); at < list.size(); skip_blanks()) {
    if (is_quote(list[at])) {
      AttachSpec item;
      item.path = quoted("a path");
      if (item.path.empty()) throw bad("has an empty path", text);
      specs.push_back(item);
      continue;
    }
    // An option needs a path before it, since store writes into specs.back().
    if (specs.empty()) throw bad("has an item that is not a quoted path", text);
    size_t name_start = at;
    while (at < list.size() && list[at] != ' ' && list[at] != '=' && !is_quote(list[at])) ++at;
    std::string name = list.substr(name_start, at - name_start);
    skip_blanks();
    // The name is empty when "=" or a quote stands where a word should begin.
    if (name.empty() || at >= list.size() || list[at] != '=') {
      throw bad("has a word that is neither a quoted path nor an option", text);
    }
    ++at;
    // Blanks are allowed on both sides of "=", so NAME = 'x' reads like NAME='x'.
    skip_blanks();
    if (at >= list.size() || !is_quote(list[at])) throw bad("has an option without a quoted value", text);
    store(specs.back(), name, quoted("a value"), text);
  }
  for (AttachSpec& item : specs) fill_defaults(item, text);
  return specs;
}

}  // namespace

std::string AttachSpec::mail_name() const {
  // "report" with "pdf" gives "report.pdf"; after EXT='' the name stands alone, without a trailing
  // dot.
  return ext_given && ext.empty() ? name : name + "." + ext;
}

std::vector<AttachSpec> parse_attach(const std::string& text) {
  size_t start = text.find_first_not_of(' ');
  // A blank text means no attachments and is not an error; "()" gives the same empty result
  // through parse_list.
  if (start == std::string::npos) return {};
  std::string t = text.substr(start, text.find_last_not_of(' ') - start + 1);
  if (t[0] == '(') {
    if (t.size() < 2 || t.back() != ')') throw bad("has a list without its closing parenthesis", text);
    return parse_list(t.substr(1, t.size() - 2), text);
  }
  if (is_quote(t[0])) return parse_list(t, text);
  AttachSpec item;
  // Without a leading quote or parenthesis nothing is split, so an option word written here
  // becomes part of the path.
  item.path = t;
  fill_defaults(item, text);
  return {item};
}

}  // namespace qormailer
