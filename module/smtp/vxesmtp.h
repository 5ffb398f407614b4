// The SMTP transport: one call delivers one buffered message, from the greeting to QUIT.
#pragma once

#include <cstdint>

#include "access/records.h"

namespace qor {

Status vxesmtp(EmailFile* file, int32_t mode);

}  // namespace qor

extern "C" void vxesmtpterm();
