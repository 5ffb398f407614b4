// The ATTACH word read with the module's grammar: a single file (the whole text, blanks
// included), or a list of quoted paths, each followed by options NAME=, EXT=, TYPE=/CT=/
// CONTENT_TYPE=, ENCODING= and OUTENCODING= with quoted values. Option names are compared in
// capitals and may be abbreviated: the first keyword of the module's option and directive tables
// that begins with the name decides, and only the per-file options are accepted. The module
// hands a list over without its parentheses, so a text that begins with a quote is a list too.
#pragma once

#include <string>
#include <vector>

namespace qormailer {

struct AttachSpec {
  std::string path;
  std::string name;          // NAME=, else the file's name without directory and extension
  std::string ext;           // EXT=, else the file's extension, else "txt"
  bool ext_given = false;
  std::string content_type;  // TYPE=, empty when not given
  std::string encoding;      // ENCODING=: the encoding of the file's text
  std::string outencoding;   // OUTENCODING=: the encoding the text is sent in
  std::string mail_name() const;  // the name the recipient sees
};

// Throws Failure for every grammar error and for a path without a file name.
std::vector<AttachSpec> parse_attach(const std::string& text);

}  // namespace qormailer
