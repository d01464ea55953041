// Descriptor hygiene and whole-file reads. A process started with standard
// input, output or error closed hands those numbers to the next files it
// opens; what the daemon writes to its standard streams must then fail as
// writes to a closed stream, not land in one of its own files. Safe from any
// thread.
#pragma once

#include <string>

#include "common/status.h"

namespace common {

// The whole content of the file at path. Errors read "open <path>: <reason>"
// or "read <path>: <reason>" (a directory fails in the read).
Result<std::string> ReadFile(const std::string& path);

// Returns fd itself when it is above 2 (or negative); otherwise a close-on-exec
// duplicate above 2, closing fd. Keeps errno from a failed duplication.
int KeepAboveStdio(int fd);

}  // namespace common
