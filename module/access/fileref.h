// Inside the access layer: finding and removing entries of the reference list that the host
// anchors for the module, shared by the reference operations and by open.
#pragma once

#include "access/records.h"
#include "frame/host_abi.h"

namespace qor {

constexpr char EMAIL_DEVICE[9] = "EMAIL   ";

// The entry whose name equals the eight bytes exactly, or null.
FileRefEntry* yyechkln(const char* name, AccessMethodAnchor* anchor);
// Unlinks the entry of that name and releases it with its text and (unless kept) its host bag.
void yyeclrln(const char* name, AccessMethodAnchor* anchor);

}  // namespace qor
