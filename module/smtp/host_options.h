// The host options of the SMTP transport beyond EMAILHOST and EMAILPORT, read the same way
// (yyrcgef: `-o NAME=VALUE`, `QOR_<NAME>`, ...), and the ASCII comparison that protocol keywords
// and option values share.
#pragma once

#include <cstdint>

namespace qor {

// Reads the option `name` into `text` (at most `size` bytes, not terminated). Returns its length,
// or -1 when the option is not set or does not fit.
int32_t smtp_read_option(const char* name, char* text, int32_t size);

// Whether the option `name` is set to `value` (without regard to ASCII case).
bool smtp_option_is(const char* name, const char* value);

// Whether the option `name` asks for a step: it is set, to anything but NONE (EMAILTLS,
// EMAILAUTH).
bool smtp_option_asks(const char* name);

// Whether `a` (a counted text) equals the NUL-terminated `b` without regard to ASCII case.
bool smtp_ascii_equal(const char* a, int32_t a_len, const char* b);

}  // namespace qor
