#include "output/space_reservation.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/descriptors.h"
#include "common/strings.h"

namespace output {
namespace {

using common::Status;

// The process's RLIMIT_FSIZE in bytes; the largest value when there is none.
int64_t readFileSizeLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(limit.rlim_cur);
}

// Reserves the blocks of [offset, end) without changing the file's size, so
// that readers see nothing of it.
bool reserve(int fd, int64_t offset, int64_t end) {
  int result;
  do {
    result = fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, end - offset);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Errors of fallocate that say the file (or its file system) can't reserve
// at all, rather than that there is no room.
bool cannotReserve(int error) {
  return error == EOPNOTSUPP || error == ENOSYS || error == ENODEV || error == ESPIPE ||
         error == EINVAL;
}

bool hasBlocksBeyondEnd(const struct stat& info) {
  const int64_t block = info.st_blksize > 0 ? info.st_blksize : 4096;
  const int64_t rounded = (info.st_size + block - 1) / block * block;
  return static_cast<int64_t>(info.st_blocks) * 512 > rounded;
}

}  // namespace

SpaceReservation::SpaceReservation(std::string filename, int64_t max_bytes)
    : filename_(std::move(filename)), max_bytes_(max_bytes) {}

void SpaceReservation::Start(const struct stat& info, int64_t size) {
  reservation_ = S_ISREG(info.st_mode) ? Reservation::kAhead : Reservation::kUnavailable;
  reserved_end_ = size;
  file_size_limit_ = readFileSizeLimit();
}

void SpaceReservation::FileSizeLimitMet() { file_size_limit_ = readFileSizeLimit(); }

Status SpaceReservation::MakeRoom(int fd, int64_t size, int64_t length) {
  const int64_t end = size + length;
  if (end > file_size_limit_) {
    file_size_limit_ = readFileSizeLimit();  // it may have been raised since
    if (end > file_size_limit_)
      return Status::Error(common::SystemError("write", filename_, EFBIG));
  }
  if (reservation_ != Reservation::kAhead || end <= reserved_end_) return Status();
  // A chunk ahead, so that most lines find their room reserved already; on a
  // disk too full for the chunk, just this line.
  const int64_t chunk_end =
      std::min({size + std::max(length, kChunk), max_bytes_, file_size_limit_});
  if (reserve(fd, size, chunk_end)) {
    reserved_end_ = chunk_end;
    return Status();
  }
  int error = errno;
  if ((error == ENOSPC || error == EDQUOT) && chunk_end > end) {
    if (reserve(fd, size, end)) {
      reserved_end_ = end;
      return Status();
    }
    error = errno;
  }
  if (cannotReserve(error)) {
    reservation_ = Reservation::kUnavailable;  // a failed write is cut back instead
    return Status();
  }
  return Status::Error(common::SystemError("write", filename_, error));
}

void ReleaseBlocksBeyondEnd(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !hasBlocksBeyondEnd(info)) return;
  if (ftruncate(fd, info.st_size) != 0) return;  // best effort: only space is at stake
}

void ReleaseBlocksBeyondEnd(const std::string& path, const struct stat& looked_up) {
  if (!hasBlocksBeyondEnd(looked_up)) return;
  // Not through a link at the name, and without waiting on a FIFO.
  common::UniqueFd file =
      common::OpenAboveStdio(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat info;
  if (file.valid() && fstat(file.get(), &info) == 0 && info.st_dev == looked_up.st_dev &&
      info.st_ino == looked_up.st_ino) {
    ReleaseBlocksBeyondEnd(file.get());
  }
}

}  // namespace output
