// cpuid and xgetbv by inline assembly: SSSE3 from leaf 1, AVX2 from leaf 7 when the operating
// system saves the YMM registers (OSXSAVE, and XCR0 bits 1 and 2). The answer is kept after the
// first question; two threads asking at once compute the same answer.
#include "util/cpu_features.h"

#include <cstdint>

namespace qor {

namespace {

#if defined(__i386__) || defined(__x86_64__)

struct CpuidWords {
  uint32_t eax, ebx, ecx, edx;
};

CpuidWords cpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidWords w;
  __asm__ volatile("cpuid" : "=a"(w.eax), "=b"(w.ebx), "=c"(w.ecx), "=d"(w.edx)
                   : "a"(leaf), "c"(subleaf));
  return w;
}

uint64_t xgetbv0() {
  uint32_t low, high;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t{high} << 32) | low;
}

VectorLevel ask_processor() {
  constexpr uint32_t kSsse3 = 1u << 9;      // leaf 1, ECX
  constexpr uint32_t kOsxsave = 1u << 27;   // leaf 1, ECX
  constexpr uint32_t kAvx = 1u << 28;       // leaf 1, ECX
  constexpr uint32_t kAvx2 = 1u << 5;       // leaf 7, EBX
  constexpr uint64_t kXmmYmmState = 0x6;    // XCR0: SSE and AVX state saved
  uint32_t highest = cpuid(0, 0).eax;
  if (highest < 1) return VectorLevel::scalar;
  CpuidWords one = cpuid(1, 0);
  if ((one.ecx & kSsse3) == 0) return VectorLevel::scalar;
  if (highest >= 7 && (one.ecx & kOsxsave) != 0 && (one.ecx & kAvx) != 0 &&
      (xgetbv0() & kXmmYmmState) == kXmmYmmState && (cpuid(7, 0).ebx & kAvx2) != 0) {
    return VectorLevel::avx2;
  }
  return VectorLevel::ssse3;
}

#else

VectorLevel ask_processor() { return VectorLevel::scalar; }

#endif

int g_level = -1;  // not asked yet

}  // namespace

VectorLevel vector_level() {
  if (g_level < 0) g_level = static_cast<int>(ask_processor());
  return static_cast<VectorLevel>(g_level);
}

}  // namespace qor
