// The subject word as the module hands it over: the Base64 of the subject in the protocol
// encoding (UTF-8), with its line feeds, or in a double-byte session the same Base64 between an
// encoded-word prefix ("=?ISO-2022-JP?B?" and the like) and "?=". The prefix only marks the
// session; the bytes are UTF-8 either way.
#pragma once

#include <string>

namespace qormailer {

// The subject text in UTF-8; throws Failure when the word is not Base64.
std::string decode_subject(const std::string& word);

}  // namespace qormailer
