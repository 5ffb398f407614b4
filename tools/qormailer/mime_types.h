// Content types by file extension, from the system's registry of types (/etc/mime.types).
#pragma once

#include <string>

namespace qormailer {

// The content type registered for the extension (compared without regard to case); empty when
// none is known or the registry is missing.
std::string content_type_for_extension(const std::string& ext);

}  // namespace qormailer
