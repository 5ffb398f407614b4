// The platform layer of the Unix host: the external-mailer transport hxepipe with its word
// quoting, and the hooks the message layer calls (hxeinit, hxesend, hxeloginfo, hxeterm).
#pragma once

#include <cstdint>

#include "access/records.h"

namespace qor {

Status hxepipe(EmailFile* file, int32_t request);
int32_t quoteword(char* destination, const char* text);
void stripquotes(char* destination, const char* text);
void* ttrack(const char* option_name);

Status hxeinit(EmailFile* file);
void hxeloginfo(MessageBuffer* buffer);
void hxeterm();

}  // namespace qor

extern "C" qor::Status hxesend(qor::EmailFile* file);
