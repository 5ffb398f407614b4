// The words of a command text (the mailer and its arguments of the EMAILSYS option), split the
// way a POSIX shell splits them before expansion; see shell_words.cpp for the rules.
#pragma once

#include <cstdint>

#include "frame/status.h"

namespace qor {

// Splits the n bytes of `text` into words, each written to `words` followed by a NUL byte
// (`words` needs n + 1 bytes: no word is longer than the text it came from), and gives their
// number. RC_OK, or RC_EMAILSYS for an unclosed quote or a backslash that ends the text.
Status split_shell_words(const char* text, int32_t n, char* words, int32_t* count);

}  // namespace qor
