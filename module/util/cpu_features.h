// What the processor offers the vectorised codecs, asked once with the cpuid instruction (inline
// assembly: nothing is imported). On processors other than x86 every answer is "no".
#pragma once

namespace qor {

enum class VectorLevel { scalar, ssse3, avx2 };

// The widest vector level the processor and the operating system (saved register state) allow.
VectorLevel vector_level();

}  // namespace qor
