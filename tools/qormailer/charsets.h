// Character sets: the names users write (utf8, latin1, wlatin1, shift-jis ...) as MIME charset
// names, and conversions between them through iconv.
#pragma once

#include <optional>
#include <string>

namespace qormailer {

// The MIME name for a name users know (lower case; unknown names pass through lower-cased).
std::string mime_charset(const std::string& name);

// The bytes converted from one charset to another; nothing when iconv does not know either
// name or a byte cannot be converted.
std::optional<std::string> convert_charset(const std::string& bytes, const std::string& from,
                                           const std::string& to);

bool is_ascii(const std::string& bytes);
bool is_utf8(const std::string& bytes);

}  // namespace qormailer
