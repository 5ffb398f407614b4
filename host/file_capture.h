// Files that can be read only once (a pipe, a FIFO, /dev/stdin, a process substitution) are
// captured into an unlinked temporary file by the first reading of a delivery (the open flag
// OPEN_FLAG_FIRST_READING), and the next open of the same pipe without the flag reads that
// capture from its start, then lets it go: what one reading scans is what the next one sends,
// and a FIFO attached again in a later delivery is read anew. An open without a capture waiting
// captures for itself. Devices, sockets and folders are refused. See file_capture.cpp.
#pragma once

#include <sys/stat.h>

#include <string>

#include "frame/status.h"

namespace qor::kit {

// The descriptor to read `path` from, positioned at its start: the file itself when it is an
// ordinary file, else the capture of the pipe it names. -1 with the host's inserts set and
// *status the failure when the path cannot be read, names a device, a socket or a folder, or
// the capture fails (no data within the reply time-out, more than EMAILATTACHMAX bytes).
int open_for_reading(const std::string& path, bool first_reading, Status* status);

// The capture limit: the host option EMAILATTACHMAX (bytes, or with a K, M or G suffix),
// else 1 GiB; -1 when the option holds anything else.
long long capture_limit();

}  // namespace qor::kit
