// Hooks between the parts of the host kit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qor/host.h"

namespace qor::kit {

// Fills the GCB's encoding descriptors (encodings.cpp).
void install_encoding_descriptors(Host& host);

// Converts n bytes of the encoding `from` (a host number or conversion target; -1 or 0 for the
// session encoding) to the session encoding into `out`; a copy when they are the same. False
// when there is no such conversion (encodings.cpp).
bool convert_to_session(int32_t from, const char* src, size_t n, std::string& out);

// Whether a host number (or -1 / 0 for the session encoding) names an encoding of the table.
bool encoding_known(int32_t number);

// The tokens of a finished option token list; false for a handle that is not a live, finished
// list (token_lists.cpp).
bool token_list_tokens(void* handle, std::vector<std::string>* tokens);

}  // namespace qor::kit
