// The parts of the message as they come in, each kept in a spool in the folder given (the
// outbox's tmp/): the body read from a descriptor (standard input) a piece at a time, sent in
// the charset asked for when it converts, and every attachment of the ATTACH text read once,
// with its content type and charset chosen from what was read.
#pragma once

#include <string>

#include "attach_text.h"
#include "message.h"

namespace qormailer {

// The body lines joined with line feeds, a line that ended with CR LF losing the CR, and a last
// line without its line feed given one. Throws Failure when the input cannot be read.
SpooledText read_body(int fd, const std::string& folder);

// The UTF-8 body converted to the charset asked for and labelled with it; stays UTF-8 (with a
// warning on standard error) when that is not possible.
void label_body(Message& message, SpooledText body, const std::string& wanted,
                const std::string& folder);

// Throws Failure for a file that cannot be attached or converted as asked.
AttachedFile attached_file(const AttachSpec& wanted, const std::string& folder);

}  // namespace qormailer
