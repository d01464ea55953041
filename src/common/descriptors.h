// Descriptor hygiene. A process started with standard input, output or error
// closed hands those numbers to the next files it opens; what the daemon
// writes to its standard streams must then fail as writes to a closed stream,
// not land in one of its own files. Safe from any thread.
#pragma once

namespace common {

// Returns fd itself when it is above 2 (or negative); otherwise a close-on-exec
// duplicate above 2, closing fd. Keeps errno from a failed duplication.
int KeepAboveStdio(int fd);

}  // namespace common
