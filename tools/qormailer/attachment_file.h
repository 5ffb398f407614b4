// An attachment read once: whatever the path names, its bytes are read a single time into a
// spool, and what is scanned there is exactly what is sent. A regular file is read up to the
// size it had when it was opened (a log that grows meanwhile adds nothing); a pipe or FIFO (a
// process substitution, a named pipe) is read to its end, up to $QORMAILER_PIPE_LIMIT bytes
// (default 1 GiB, refused above), and a FIFO no program writes to is given up after
// $QORMAILER_PIPE_TIMEOUT seconds (default 60). Character devices (/dev/zero would never end),
// block devices, sockets, folders, and qormailer's own standard input (the body, already read)
// are refused. Every refusal throws Failure (EXIT_NO_INPUT) naming the path, before anything
// is delivered.
#pragma once

#include <string>

#include "spool.h"

namespace qormailer {

void read_attachment_once(const std::string& path, SpooledText& into);

}  // namespace qormailer
