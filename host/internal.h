// Hooks between the parts of the host kit.
#pragma once

#include "qor/host.h"

namespace qor::kit {

// Fills the GCB's encoding descriptors (encodings.cpp).
void install_encoding_descriptors(Host& host);

}  // namespace qor::kit
