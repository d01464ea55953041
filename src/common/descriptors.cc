/*
 * Opens, reads and writes files through raw descriptors while keeping newly opened ones off the
 * numbers 0 to 2. ReadFile opens through OpenAboveStdio, which passes the new descriptor to
 * KeepAboveStdio, and then leaves the checks and the read loop to ReadOpenFile.
 */
#include "common/descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/strings.h"

namespace common {

std::string SelfFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int KeepAboveStdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // close may overwrite errno, which the caller needs when the duplication failed.
  int error = errno;
  close(fd);
  errno = error;
  return moved;
}

UniqueFd OpenAboveStdio(const std::string& path, int flags, mode_t mode) {
  return UniqueFd(KeepAboveStdio(open(path.c_str(), flags, mode)));
}

Status WriteAll(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error(SystemError("write", name, errno));
    // A write that takes nothing sets no errno; reporting EIO ends a loop that might otherwise
    // make no progress.
    if (n == 0) return Status::Error(SystemError("write", name, EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  UniqueFd fd = OpenAboveStdio(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd.valid()) return Status::Error(SystemError("open", path, errno));
  return ReadOpenFile(fd.get(), path, max_bytes);
}

Result<std::string> ReadOpenFile(int fd, const std::string& name, size_t max_bytes) {
  struct stat info;
  // Looks at the open file and not at its path, so what is checked is what is read.
  if (fstat(fd, &info) != 0) return Status::Error(SystemError("stat", name, errno));
  if (S_ISDIR(info.st_mode)) return Status::Error(SystemError("read", name, EISDIR));
  if (!S_ISREG(info.st_mode)) return Status::Error("read " + name + ": not a regular file");
  const std::string too_large =
      "read " + name + ": larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<uint64_t>(info.st_size) > max_bytes) return Status::Error(too_large);

  std::string content;
  // The size is only a hint for the buffer: many files under /proc report 0 and still have
  // content, so the loop reads until the end.
  content.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error(SystemError("read", name, errno));
    if (n == 0) break;
    // The size checked above may grow while the file is read.
    if (static_cast<size_t>(n) > max_bytes - content.size()) return Status::Error(too_large);
    // The content never grows past max_bytes, which keeps the subtraction above from wrapping
    // around.
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace common
