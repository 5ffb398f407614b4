// Base64 (RFC 4648 alphabet, "=" padding) for the subject word, attachments and bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qormailer {

// Encodes the bytes; with a line length, a line feed follows every full line and the last one.
std::string base64_encode(std::string_view data, size_t line_length = 0);

// Decodes, passing over blanks, tabs and line ends; nothing for a byte outside the alphabet or
// a text cut short.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qormailer
