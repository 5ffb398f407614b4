// Reading the module's record of an open EMAIL file; see open_message.h.
#include "open_message.h"

#include <cctype>
#include <string_view>

#include "access/records.h"

namespace qormail {

namespace {

// Only text is folded to capitals, so upper must already be written in them. The lengths must
// match too: "smtp" equals "SMTP", "smtps" does not.
bool same_letters(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // toupper is undefined for a negative char, so bytes above 127 go through unsigned char first.
    if (std::toupper(static_cast<unsigned char>(text[i])) != upper[i]) return false;
  }
  return true;
}

bool given(const char* text) { return text != nullptr && text[0] != '\0'; }

bool names_sender(const qor::MessageFields& fields) {
  return given(fields.from) || given(fields.replyto) || given(fields.sender);
}

// The later bags first: a directive's type replaces the open's and the assignment's.
const char* body_type(const qor::EmailFile* file) {
  for (const qor::EmailBag* bag : {file->cmd_bag, file->file_bag}) {
    // Only a null type passes on to the next bag; an empty string is returned and ends the search.
    if (bag != nullptr && bag->fields.type != nullptr) return bag->fields.type;
  }
  if (file->buffer != nullptr && file->buffer->fields.type != nullptr) return file->buffer->fields.type;
  if (file->ref != nullptr && file->ref->host_bag != nullptr) return file->ref->host_bag->fields.type;
  return nullptr;
}

}  // namespace

bool on_mailer_road(const qor::EmailFile* file, const qor::kit::Host& host) {
  if (file == nullptr) return false;
  // An emailsys in the buffer settles the road alone; the host's option is then not read.
  if (file->buffer != nullptr && file->buffer->fields.emailsys != nullptr) {
    return !same_letters(file->buffer->fields.emailsys, "SMTP");
  }
  std::optional<std::string> system = host.option("EMAILSYS");
  // With no option set, the answer is the mailer.
  return !system || !same_letters(*system, "SMTP");
}

bool names_a_sender_field(const qor::EmailFile* file) {
  if (file == nullptr) return false;
  for (const qor::EmailBag* bag : {file->cmd_bag, file->file_bag}) {
    if (bag != nullptr && names_sender(bag->fields)) return true;
  }
  if (file->buffer != nullptr && names_sender(file->buffer->fields)) return true;
  return file->ref != nullptr && file->ref->host_bag != nullptr &&
         names_sender(file->ref->host_bag->fields);
}

bool body_is_textual(const qor::EmailFile* file) {
  if (file == nullptr) return true;
  // A string_view must not be built from a null pointer, so a missing type becomes empty text,
  // which counts as textual below.
  std::string_view type = body_type(file) != nullptr ? body_type(file) : "";
  // Only the front is stripped: a quoted 'text/html' becomes text/html', and the closing quote
  // cannot disturb a prefix match.
  while (!type.empty() && (type.front() == ' ' || type.front() == '\'' || type.front() == '"')) {
    type.remove_prefix(1);
  }
  if (type.find_first_not_of(" '\"") == std::string_view::npos) return true;
  // The module's textual types: text/..., its own application/x-qor... and PostScript.
  for (std::string_view prefix : {"TEXT/", "APPLICATION/X-QOR", "APPLICATION/POSTSCRIPT"}) {
    // "text/html" is cut to its first five letters and matches "TEXT/"; a bare "text" is too
    // short.
    if (type.size() >= prefix.size() && same_letters(type.substr(0, prefix.size()), prefix)) {
      return true;
    }
  }
  return false;
}

}  // namespace qormail
