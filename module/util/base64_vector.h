// Base64 groups encoded with vector instructions: 12 bytes to 16 characters a step with SSSE3,
// 24 to 32 with AVX2, the same characters the scalar encoder writes. The level is chosen at run
// time from what the processor offers; where it offers neither, nothing is done here.
#pragma once

#include <cstdint>

#include "util/cpu_features.h"

namespace qor {

// Encodes the first groups of three bytes of in[0, 3 * groups) into 4 characters each, and
// returns how many it did (a whole number of steps, none at the scalar level). The loads may
// read past the groups done, but never at or past `readable_end`.
int64_t encode_groups_with(VectorLevel level, const unsigned char* in, int64_t groups,
                           const unsigned char* readable_end, char* out);

inline int64_t encode_groups_vector(const unsigned char* in, int64_t groups,
                                    const unsigned char* readable_end, char* out) {
  return encode_groups_with(vector_level(), in, groups, readable_end, out);
}

}  // namespace qor
