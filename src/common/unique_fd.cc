#include "common/unique_fd.h"

#include <unistd.h>

#include <cerrno>

#include "common/strings.h"

namespace common {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close(std::string_view name) {
  if (fd_ < 0) return Status();
  // The descriptor is gone after close whatever it reports (Linux), so it is
  // never closed twice.
  const int result = close(release());
  if (result != 0) return Status::Error(SystemError("close", name, errno));
  return Status();
}

}  // namespace common
