// The case-folding table the string routines compare through: the host's table from the GCB,
// or, before the module has been given a GCB, a table that folds the ASCII letters to upper case.
#pragma once

#include <cstdint>

#include "frame/globals.h"

namespace qor::util {

struct AsciiFoldTable {
  uint8_t bytes[256];
  constexpr AsciiFoldTable() : bytes() {
    for (int c = 0; c < 256; ++c) {
      bytes[c] = static_cast<uint8_t>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
    }
  }
};

inline constexpr AsciiFoldTable kAsciiFold{};

inline const uint8_t* case_fold_table() {
  const Gcb* gcb = v_global_gcb_anchor;
  if (gcb != nullptr && gcb->case_fold != nullptr) return gcb->case_fold;
  return kAsciiFold.bytes;
}

// The host's language descriptor, or null in a single-byte session.
inline const LanguageDescriptor* session_language() {
  const Gcb* gcb = v_global_gcb_anchor;
  return gcb != nullptr ? gcb->language : nullptr;
}

inline uint8_t fold(const uint8_t* table, char c) { return table[static_cast<uint8_t>(c)]; }

}  // namespace qor::util
