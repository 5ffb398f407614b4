// Scans of text for the bytes that decide how it can go on the wire: line breaks (CR, LF), NUL
// and bytes above 127. Sixteen bytes a step with SSE2 where the build has it (x86-64), eight
// bytes a step in one word elsewhere.
#pragma once

#include <cstdint>

namespace qor {

constexpr int32_t TEXT_HAS_BREAK = 0x1;  // a CR or an LF
constexpr int32_t TEXT_HAS_NUL = 0x2;
constexpr int32_t TEXT_HAS_HIGH = 0x4;  // a byte above 127

// The TEXT_HAS_* bits of what text[0, n) holds.
int32_t classify_text(const char* text, int32_t n);

// The index of the first CR or LF of text[from, n), or n when there is none.
int32_t find_line_break(const char* text, int32_t from, int32_t n);

}  // namespace qor
