#include "output/rotating_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "common/descriptors.h"
#include "common/strings.h"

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
// How much of the file's end is read at a time while looking for the last
// newline before a partial line.
constexpr size_t kTailChunk = 64 * 1024;
// How many milliseconds after the rotation's own a backup name may carry when
// earlier ones are taken.
constexpr int kBackupNameTries = 1000;
// Reads of the inotify notices before a line, 4 KiB each; more left queued
// only make the next line look at the path again.
constexpr int kMaxNoticeReads = 16;

// Creates the directory and its missing parents.
Status makeDirectories(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return Status();
    return Status::Error(SystemError("mkdir", path, ENOTDIR));
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    Status parent = makeDirectories(path.substr(0, slash));
    if (!parent.ok()) return parent;
  }
  if (mkdir(path.c_str(), kDirectoryMode) != 0) {
    int error = errno;
    // Someone else may have made it meanwhile.
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return Status();
    return Status::Error(SystemError("mkdir", path, error));
  }
  return Status();
}

// open(2) that never hands out standard input, output or error: with standard
// output closed at start, the file would otherwise become descriptor 1 and
// take every line twice while the closed stream went unreported.
UniqueFd openFile(const std::string& path, int flags, mode_t mode = 0) {
  return UniqueFd(common::KeepAboveStdio(open(path.c_str(), flags, mode)));
}

std::string resolveFileName(const RotatingFile::Options& options) {
  if (!options.path.empty()) return options.path;
  return DefaultFileName(*options.environment);
}

// The offset of the byte after the file's last newline (0 when it has none),
// or -1 when the file can't be read.
int64_t endOfLastWholeLine(int fd, int64_t size) {
  std::string chunk;
  int64_t end = size;
  while (end > 0) {
    const int64_t start = std::max<int64_t>(0, end - static_cast<int64_t>(kTailChunk));
    chunk.resize(static_cast<size_t>(end - start));
    ssize_t n = pread(fd, chunk.data(), chunk.size(), start);
    if (n != static_cast<ssize_t>(chunk.size())) return -1;
    size_t newline = chunk.rfind('\n');
    if (newline != std::string::npos) return start + static_cast<int64_t>(newline) + 1;
    end = start;
  }
  return 0;
}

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

// Gives back the blocks of the regular file on fd beyond its end: space
// reserved for lines that will never come. Cutting a file to its own size
// changes none of its bytes, so a reader sees no truncation.
void releaseBlocksBeyondEnd(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !hasBlocksBeyondEnd(info)) return;
  if (ftruncate(fd, info.st_size) != 0) return;  // best effort: only space is at stake
}

// A backup never grows again: blocks reserved beyond its end (by this process
// or by the one before a restart) are given back before it gets its backup
// name. The file is opened afresh, and only when it is still the one that
// was looked up.
void releaseBlocksBeyondEnd(const std::string& path, const struct stat& looked_up) {
  if (!hasBlocksBeyondEnd(looked_up)) return;
  UniqueFd file = openFile(path, kAppendFlags & ~O_APPEND);
  struct stat info;
  if (file.valid() && fstat(file.get(), &info) == 0 && info.st_dev == looked_up.st_dev &&
      info.st_ino == looked_up.st_ino) {
    releaseBlocksBeyondEnd(file.get());
  }
}

// rename(2) that never replaces an existing file: -1 with EEXIST when `to`
// exists.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system that refuses the flag: a hard link never replaces either.
  if (link(from.c_str(), to.c_str()) == 0) {
    if (unlink(from.c_str()) == 0) return 0;
    const int error = errno;
    unlink(to.c_str());
    errno = error;
    return -1;
  }
  if (errno == EEXIST || (errno != EPERM && errno != EOPNOTSUPP)) return -1;
  // Nor hard links: look first, then rename, which leaves only a moment's
  // window for a clash.
  struct stat info;
  if (lstat(to.c_str(), &info) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(from.c_str(), to.c_str());
}

}  // namespace

RotatingFile::RotatingFile(Options options)
    : options_(std::move(options)),
      names_(FileNames::FromPath(resolveFileName(options_))),
      max_bytes_(options_.max_megabytes * kBytesPerMegabyte) {}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard<std::mutex> lock(cleanup_mu_);
    cleanup_stopping_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
}

WriteResult RotatingFile::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(writer_mu_);
  const int64_t length = static_cast<int64_t>(bytes.size());
  if (length > max_bytes_) {
    return {0, Status::Error(common::StringPrintf(
                   "write length %lld exceeds maximum file size %lld",
                   static_cast<long long>(length), static_cast<long long>(max_bytes_)))};
  }
  if (file_.valid() && pathMayHaveChanged()) {
    const AtPath found = lookAtPath();
    if (found != AtPath::kOpenFile) leaveVanishedFile(found);
  }
  if (!file_.valid()) {
    Status opened = openExistingOrNew(length);
    if (!opened.ok()) return {0, opened};
  }
  if (size_ + length > max_bytes_) {
    Status rotated = rotate();
    if (!rotated.ok()) return {0, rotated};
  }
  Status room = makeRoom(length);
  if (!room.ok()) return {0, room};
  return writeThrough(bytes);
}

// Lines written to a file that no longer has the name reach no reader of the
// path. Whether it may have lost it is what the watch on the open file tells:
// its link count changed (removed, or replaced by a rename over it) or it was
// moved. Reading the notices costs one system call that finds nothing, where
// a look-up of the path would walk it on every line.
bool RotatingFile::pathMayHaveChanged() {
  if (watch_ < 0 || std::exchange(look_next_, false)) return true;
  alignas(inotify_event) char events[4096];
  bool noticed = false;
  for (int reads = 0; reads < kMaxNoticeReads; ++reads) {
    const ssize_t n = read(notices_.get(), events, sizeof events);
    if (n > 0) {
      noticed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) unwatchOpenFile();  // looks at every line from now on
    break;
  }
  return noticed || watch_ < 0;
}

RotatingFile::AtPath RotatingFile::lookAtPath() const {
  struct stat info;
  if (lstat(names_.filename.c_str(), &info) != 0) {
    // Any other failure (a directory that may no longer be searched) can't
    // tell, and the open file is kept.
    return errno == ENOENT || errno == ENOTDIR ? AtPath::kNothing : AtPath::kOpenFile;
  }
  return info.st_dev == file_device_ && info.st_ino == file_inode_ ? AtPath::kOpenFile
                                                                   : AtPath::kAnotherFile;
}

void RotatingFile::leaveVanishedFile(AtPath found) {
  const char* what = found == AtPath::kNothing ? "was removed or moved away; starting a new one"
                                               : "was replaced by another; opening the new one";
  options_.diagnostics->Logf(common::Level::kWarning, "The output file %s %s",
                             names_.filename.c_str(), what);
  unwatchOpenFile();
  releaseBlocksBeyondEnd(file_.get());  // a file moved away keeps none of them
  file_.reset();
}

// Watches the open file itself (through its descriptor, whatever the path
// names meanwhile). Without inotify (no instance left for this user, or no
// /proc), every line looks at the path instead.
void RotatingFile::watchOpenFile() {
  unwatchOpenFile();
  if (!notices_.valid()) {
    notices_.reset(common::KeepAboveStdio(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)));
    if (!notices_.valid()) return;  // tried again at the next open
  }
  watch_ = inotify_add_watch(notices_.get(), common::SelfFdPath(file_.get()).c_str(),
                             IN_ATTRIB | IN_MOVE_SELF);
  look_next_ = true;
}

void RotatingFile::unwatchOpenFile() {
  // Already gone when its file was; what that leaves queued only makes the
  // next line look at the path.
  if (watch_ >= 0) inotify_rm_watch(notices_.get(), watch_);
  watch_ = -1;
}

Status RotatingFile::openExistingOrNew(int64_t coming_length) {
  signalCleanup();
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
    file = openFile(names_.filename, (kAppendFlags & ~O_WRONLY) | O_RDWR);
  }
  if (!file.valid()) file = openFile(names_.filename, kAppendFlags);
  // Not writable (moved aside), or not a regular file (reported by openNew).
  if (!file.valid()) return openNew();
  const int64_t size = cutPartialLastLine(file.get(), info.st_size);
  return adopt(std::move(file), size);
}

// Makes `file` the open file, `size` bytes long.
Status RotatingFile::adopt(UniqueFd file, int64_t size) {
  struct stat info;
  if (fstat(file.get(), &info) != 0) {
    return Status::Error(SystemError("stat", names_.filename, errno));
  }
  file_device_ = info.st_dev;
  file_inode_ = info.st_ino;
  reservation_ = S_ISREG(info.st_mode) ? Reservation::kAhead : Reservation::kUnavailable;
  reserved_end_ = size;
  file_size_limit_ = readFileSizeLimit();
  file_ = std::move(file);
  size_ = size;
  watchOpenFile();
  return Status();
}

// A crash in the middle of a write can leave the file ending in part of a
// line; the next line would be glued onto it. Cuts the file back to its last
// newline and says so. Returns the file's size afterwards (the size it was
// looked up with when it can't even be asked again).
int64_t RotatingFile::cutPartialLastLine(int fd, int64_t looked_up_size) {
  struct stat info;
  if (fstat(fd, &info) != 0) return looked_up_size;
  const int64_t size = info.st_size;
  char last = '\n';
  if (!S_ISREG(info.st_mode) || size == 0 || pread(fd, &last, 1, size - 1) != 1 || last == '\n') {
    return size;  // whole, empty, or not readable: appended to as it is
  }
  const int64_t keep = endOfLastWholeLine(fd, size);
  if (keep < 0 || ftruncate(fd, keep) != 0) return size;
  options_.diagnostics->Logf(common::Level::kWarning,
                             "Removed an incomplete last line of %lld bytes from %s",
                             static_cast<long long>(size - keep), names_.filename.c_str());
  return keep;
}

Status RotatingFile::rotate() {
  unwatchOpenFile();
  // The handle counts as closed whatever close reports.
  Status closed = file_.Close(names_.filename);
  if (!closed.ok()) return closed;
  Status opened = openNew();
  if (!opened.ok()) return opened;
  signalCleanup();
  return Status();
}

Status RotatingFile::openNew() {
  Status made = makeDirectories(names_.dir);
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
    releaseBlocksBeyondEnd(name, previous);
    Status moved = moveToBackup();
    if (!moved.ok()) return moved;
    // Created exclusively, so that whatever appears at the name after the
    // rename (a link planted by anyone who may write the directory) is never
    // opened; the next line tries again. The replacement takes the previous
    // file's mode, owner and group. Its descriptor is kept rather than
    // reopened, so a mode without write permission still takes this line
    // instead of failing on every heartbeat.
    UniqueFd file = openFile(name, kAppendFlags | O_CREAT | O_EXCL, previous.st_mode & 07777);
    if (!file.valid()) return Status::Error(SystemError("open", name, errno));
    if (fchown(file.get(), previous.st_uid, previous.st_gid) != 0) {
      return Status::Error(SystemError("chown", name, errno));
    }
    return adopt(std::move(file), 0);
  }

  // Nothing at the name: created exclusively. Something that is not a
  // previous file: the open fails with the system's reason for it.
  UniqueFd file =
      openFile(name, kAppendFlags | O_CREAT | (path_free ? O_EXCL : O_TRUNC), kNewFileMode);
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
    if (renameNoReplace(name, backup) == 0) {
      recordBackup(backup.substr(backup.rfind('/') + 1));
      return Status();
    }
    error = errno;
    if (error != EEXIST) break;
  }
  return Status::Error("can't rename log file: " +
                       SystemError("rename", name + " " + backup, error));
}

// Checks the line against the process's file size limit and reserves its
// space, so that a write past the limit or onto a full disk is refused
// before any byte of it reaches the file.
Status RotatingFile::makeRoom(int64_t length) {
  const int64_t end = size_ + length;
  if (end > file_size_limit_) {
    file_size_limit_ = readFileSizeLimit();  // it may have been raised since
    if (end > file_size_limit_) return Status::Error(SystemError("write", names_.filename, EFBIG));
  }
  if (reservation_ != Reservation::kAhead || end <= reserved_end_) return Status();
  // A chunk ahead, so that most lines find their room reserved already; on a
  // disk too full for the chunk, just this line.
  const int64_t chunk_end =
      std::min({size_ + std::max(length, kReserveChunk), max_bytes_, file_size_limit_});
  if (reserve(file_.get(), size_, chunk_end)) {
    reserved_end_ = chunk_end;
    return Status();
  }
  int error = errno;
  if ((error == ENOSPC || error == EDQUOT) && chunk_end > end) {
    if (reserve(file_.get(), size_, end)) {
      reserved_end_ = end;
      return Status();
    }
    error = errno;
  }
  if (cannotReserve(error)) {
    reservation_ = Reservation::kUnavailable;  // a failed write is cut back instead
    return Status();
  }
  return Status::Error(SystemError("write", names_.filename, error));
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
      if (errno == EFBIG) file_size_limit_ = readFileSizeLimit();  // lowered meanwhile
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

void RotatingFile::signalCleanup() {
  std::lock_guard<std::mutex> lock(cleanup_mu_);
  if (!cleanup_thread_.joinable()) {
    // The thread takes no signals: a stop request must reach the writing
    // thread and cut short whatever it waits in, not a pass that has no
    // wait to end.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
      cleanup_thread_ = std::thread([this] { runCleanup(); });
    } catch (const std::system_error&) {
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      return;  // no thread to be had now; the next signal tries again
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  cleanup_pending_ = true;  // a signal already pending absorbs this one
  cleanup_cv_.notify_all();
}

void RotatingFile::recordBackup(std::string name) {
  if (options_.backups_to_keep <= 0) return;  // the clean-up deletes nothing
  std::lock_guard<std::mutex> lock(cleanup_mu_);
  made_backups_.push_back(std::move(name));
  // Those made earlier are beyond the keep-count whatever else is there.
  if (made_backups_.size() > static_cast<uint64_t>(options_.backups_to_keep)) {
    made_backups_.erase(made_backups_.begin());
  }
}

void RotatingFile::runCleanup() {
  std::unique_lock<std::mutex> lock(cleanup_mu_);
  while (true) {
    cleanup_cv_.wait(lock, [this] { return cleanup_pending_ || cleanup_stopping_; });
    if (cleanup_stopping_) return;
    cleanup_pending_ = false;
    cleanup_running_ = true;
    const std::vector<std::string> made = made_backups_;
    lock.unlock();
    RemoveExcessBackups(names_, options_.backups_to_keep, made);
    lock.lock();
    cleanup_running_ = false;
    cleanup_cv_.notify_all();
  }
}

void RotatingFile::WaitForCleanup() {
  std::unique_lock<std::mutex> lock(cleanup_mu_);
  cleanup_cv_.wait(lock, [this] { return !cleanup_pending_ && !cleanup_running_; });
}

}  // namespace output
