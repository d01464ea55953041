#include "output/rotating_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "common/descriptors.h"
#include "common/file_system.h"
#include "common/strings.h"
#include "output/partial_line.h"

namespace output {
namespace {

using common::Status;
using common::SystemError;
using common::UniqueFd;
using common::WriteResult;

// O_NOFOLLOW everywhere: the output file is never reached through a symbolic
// link at its own name (links among the directories above it still work).
// O_NONBLOCK: opening a FIFO that has no reader fails at once instead of
// waiting for one, and a FIFO that is full refuses a line instead of holding
// up the caller; regular files ignore it.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kDirectoryMode = 0755;
// How many milliseconds after the rotation's own a backup name may carry when
// earlier ones are taken.
constexpr int kBackupNameTries = 1000;

std::string resolveFileName(const RotatingFile::Options& options) {
  if (!options.path.empty()) return options.path;
  return DefaultFileName(*options.environment);
}

}  // namespace

RotatingFile::RotatingFile(Options options)
    : options_(std::move(options)),
      names_(FileNames::FromPath(resolveFileName(options_))),
      max_bytes_(options_.max_megabytes * kBytesPerMegabyte),
      space_(names_.filename, max_bytes_),
      cleaner_(names_, options_.backups_to_keep) {}

RotatingFile::~RotatingFile() = default;

WriteResult RotatingFile::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(writer_mu_);
  const int64_t length = static_cast<int64_t>(bytes.size());
  if (length > max_bytes_) {
    return {0, Status::Error(common::StringPrintf(
                   "write length %lld exceeds maximum file size %lld",
                   static_cast<long long>(length), static_cast<long long>(max_bytes_)))};
  }
  if (file_.valid() && path_watch_.MayHaveChanged()) {
    const PathWatch::AtPath found = path_watch_.LookAt(names_.filename);
    if (found != PathWatch::AtPath::kOpenFile) leaveVanishedFile(found);
  }
  if (!file_.valid()) {
    Status opened = openExistingOrNew(length);
    if (!opened.ok()) return {0, opened};
  }
  if (size_ + length > max_bytes_) {
    Status rotated = rotate();
    if (!rotated.ok()) return {0, rotated};
  }
  Status room = space_.MakeRoom(file_.get(), size_, length);
  if (!room.ok()) return {0, room};
  return writeThrough(bytes);
}

void RotatingFile::WaitForCleanup() { cleaner_.WaitForIdle(); }

// Lines written to a file that no longer has the name reach no reader of the
// path: the next line goes to the path.
void RotatingFile::leaveVanishedFile(PathWatch::AtPath found) {
  const char* what = found == PathWatch::AtPath::kNothing
                         ? "was removed or moved away; starting a new one"
                         : "was replaced by another; opening the new one";
  options_.diagnostics->Logf(common::Level::kWarning, "The output file %s %s",
                             names_.filename.c_str(), what);
  path_watch_.Unwatch();
  ReleaseBlocksBeyondEnd(file_.get());  // a file moved away keeps none of them
  file_.reset();
}

Status RotatingFile::openExistingOrNew(int64_t coming_length) {
  cleaner_.Signal();
  struct stat info;
  if (stat(names_.filename.c_str(), &info) != 0) {
    if (errno == ENOENT) return openNew();
    return Status::Error("error getting log file info: " +
                         SystemError("stat", names_.filename, errno));
  }
  // At start-up a line that would fill the file exactly goes to a new file.
  if (info.st_size + coming_length >= max_bytes_) return rotate();
  // A regular file is opened for reading too, to check its last line; one
  // that may only be written is still appended to.
  UniqueFd file;
  if (S_ISREG(info.st_mode)) {
    file = common::OpenAboveStdio(names_.filename, (kAppendFlags & ~O_WRONLY) | O_RDWR);
  }
  if (!file.valid()) file = common::OpenAboveStdio(names_.filename, kAppendFlags);
  // Not writable (moved aside), or not a regular file (reported by openNew).
  if (!file.valid()) return openNew();
  const int64_t size =
      CutPartialLastLine(file.get(), info.st_size, names_.filename, *options_.diagnostics);
  return adopt(std::move(file), size);
}

// Makes `file` the open file, `size` bytes long.
Status RotatingFile::adopt(UniqueFd file, int64_t size) {
  struct stat info;
  if (fstat(file.get(), &info) != 0) {
    return Status::Error(SystemError("stat", names_.filename, errno));
  }
  space_.Start(info, size);
  file_ = std::move(file);
  size_ = size;
  path_watch_.Watch(file_.get(), info);
  return Status();
}

Status RotatingFile::rotate() {
  path_watch_.Unwatch();
  // The handle counts as closed whatever close reports.
  Status closed = file_.Close(names_.filename);
  if (!closed.ok()) return closed;
  Status opened = openNew();
  if (!opened.ok()) return opened;
  cleaner_.Signal();
  return Status();
}

Status RotatingFile::openNew() {
  Status made = common::MakeDirectories(names_.dir, kDirectoryMode);
  if (!made.ok()) return Status::Error("can't make directories for new logfile: " + made.message());

  const std::string& name = names_.filename;
  struct stat previous;
  const bool found = lstat(name.c_str(), &previous) == 0;
  const bool path_free = !found && errno == ENOENT;
  // Only a regular file is a previous file. Anything else at the path (a
  // directory, a symbolic link, a FIFO, a socket, a device such as
  // /dev/null) is left where it is: the open below takes it as it is or
  // reports why it can't.
  if (found && S_ISREG(previous.st_mode)) {
    // A backup never grows again: blocks reserved beyond its end (by this
    // process or by the one before a restart) are given back before it gets
    // its backup name.
    ReleaseBlocksBeyondEnd(name, previous);
    Status moved = moveToBackup();
    if (!moved.ok()) return moved;
    // Created exclusively, so that whatever appears at the name after the
    // rename (a link planted by anyone who may write the directory) is never
    // opened; the next line tries again. The replacement takes the previous
    // file's mode, owner and group. Its descriptor is kept rather than
    // reopened, so a mode without write permission still takes this line
    // instead of failing on every heartbeat.
    UniqueFd file =
        common::OpenAboveStdio(name, kAppendFlags | O_CREAT | O_EXCL, previous.st_mode & 07777);
    if (!file.valid()) return Status::Error(SystemError("open", name, errno));
    if (fchown(file.get(), previous.st_uid, previous.st_gid) != 0) {
      return Status::Error(SystemError("chown", name, errno));
    }
    return adopt(std::move(file), 0);
  }

  // Nothing at the name: created exclusively. Something that is not a
  // previous file: the open fails with the system's reason for it.
  UniqueFd file = common::OpenAboveStdio(
      name, kAppendFlags | O_CREAT | (path_free ? O_EXCL : O_TRUNC), kNewFileMode);
  if (!file.valid()) {
    return Status::Error("can't open new logfile: " + SystemError("open", name, errno));
  }
  return adopt(std::move(file), 0);
}

// Renames the file to the backup name of this moment or, when that is taken
// (two rotations in one millisecond, or a clock stepped back onto an earlier
// name), of the next free millisecond, so that no backup is ever replaced.
// After a clock stepped back the names no longer sort in the order of the
// files; the clean-up goes by the order the backups were made in instead.
Status RotatingFile::moveToBackup() {
  const std::string& name = names_.filename;
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::microseconds(options_.clock->NowMicros()));
  std::string backup;
  int error = 0;
  for (int taken = 0; taken < kBackupNameTries; ++taken) {
    backup = names_.BackupPath(now + std::chrono::milliseconds(taken));
    error = common::RenameNoReplace(name, backup);
    if (error == 0) {
      cleaner_.RecordBackup(backup.substr(backup.rfind('/') + 1));
      return Status();
    }
    if (error != EEXIST) break;
  }
  return Status::Error("can't rename log file: " +
                       SystemError("rename", name + " " + backup, error));
}

WriteResult RotatingFile::writeThrough(std::string_view bytes) {
  // One write(2) takes the whole line. Only after a short write (where no
  // space could be reserved, or a file size limit lowered meanwhile) is the
  // rest offered again, to finish the line or learn the error.
  size_t written = 0;
  Status status;
  while (written < bytes.size()) {
    ssize_t n = write(file_.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EFBIG) space_.FileSizeLimitMet();
      status = Status::Error(SystemError("write", names_.filename, errno));
      break;
    }
    if (n == 0) break;
    written += static_cast<size_t>(n);
  }
  if (written == bytes.size()) {
    size_ += static_cast<int64_t>(written);
    return {written, status};
  }
  // A line is whole in the file or absent: the part that made it is cut off
  // again, or the next line would be glued onto it. The descriptor's offset
  // is the end of that part, wherever the file's end was before.
  const off_t end = lseek(file_.get(), 0, SEEK_CUR);
  if (written > 0 && (end < 0 || ftruncate(file_.get(), end - static_cast<off_t>(written)) != 0)) {
    size_ += static_cast<int64_t>(written);  // it stays, and counts
    return {written, status};
  }
  return {0, status};
}

}  // namespace output
