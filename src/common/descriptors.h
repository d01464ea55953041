// Descriptor hygiene and whole-file reads. A process started with standard
// input, output or error closed hands those numbers to the next files it
// opens; what the daemon writes to its standard streams must then fail as
// writes to a closed stream, not land in one of its own files. Safe from any
// thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/status.h"
#include "common/unique_fd.h"

namespace common {

// Far above any file the daemon reads whole (its configuration, a service
// account token, a CA bundle), and far below what would strain its memory.
inline constexpr size_t kMaxReadFileBytes = 16 * 1024 * 1024;

// The whole content of the regular file at path, at most max_bytes long.
// Anything else fails at once instead of blocking or reading without end (a
// FIFO, a terminal, /dev/zero). Errors read "open <path>: <reason>",
// "read <path>: is a directory", "read <path>: not a regular file",
// "read <path>: larger than <max_bytes> bytes" or "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = kMaxReadFileBytes);

// Writes all of `bytes` to fd, retrying short and interrupted writes. Errors
// read "write <name>: <reason>".
Status WriteAll(int fd, std::string_view bytes, std::string_view name);

// ReadFile's checks and reading on an open descriptor, from its current
// offset, named `name` in the errors (which lack the "open" one).
Result<std::string> ReadOpenFile(int fd, const std::string& name, size_t max_bytes);

// "/proc/self/fd/<fd>": the open file itself, whatever its path names now.
std::string SelfFdPath(int fd);

// Returns fd itself when it is above 2 (or negative); otherwise a close-on-exec
// duplicate above 2, closing fd. Keeps errno from a failed duplication.
int KeepAboveStdio(int fd);

// open(2) that never hands out standard input, output or error: with
// standard output closed at start, a file opened then would become
// descriptor 1 and take in what is written to standard output, while the
// closed stream went unreported. Invalid, with errno set, on failure.
UniqueFd OpenAboveStdio(const std::string& path, int flags, mode_t mode = 0);

}  // namespace common
