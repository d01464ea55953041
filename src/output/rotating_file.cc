#include "output/rotating_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kDirectoryMode = 0755;
// How much of the file's end is read at a time while looking for the last
// newline before a partial line.
constexpr size_t kTailChunk = 64 * 1024;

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
  if (!file_.valid()) {
    Status opened = openExistingOrNew(length);
    if (!opened.ok()) return {0, opened};
  }
  if (size_ + length > max_bytes_) {
    Status rotated = rotate();
    if (!rotated.ok()) return {0, rotated};
  }
  return writeThrough(bytes);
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
  if (!file.valid()) return openNew();  // e.g. not writable, or a link: moved aside or reported
  size_ = cutPartialLastLine(file.get(), info.st_size);
  file_ = std::move(file);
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
  // A directory or a symbolic link at the path is not a previous file: it is
  // left where it is and the open below reports it.
  if (found && !S_ISDIR(previous.st_mode) && !S_ISLNK(previous.st_mode)) {
    auto now = std::chrono::system_clock::time_point(
        std::chrono::microseconds(options_.clock->NowMicros()));
    std::string backup = names_.BackupPath(now);
    if (rename(name.c_str(), backup.c_str()) != 0) {
      return Status::Error("can't rename log file: " +
                           SystemError("rename", name + " " + backup, errno));
    }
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
    file_ = std::move(file);
    size_ = 0;
    return Status();
  }

  // Nothing at the name: created exclusively. Something that is not a
  // previous file: the open fails with the system's reason for it.
  UniqueFd file =
      openFile(name, kAppendFlags | O_CREAT | (path_free ? O_EXCL : O_TRUNC), kNewFileMode);
  if (!file.valid()) {
    return Status::Error("can't open new logfile: " + SystemError("open", name, errno));
  }
  file_ = std::move(file);
  size_ = 0;
  return Status();
}

WriteResult RotatingFile::writeThrough(std::string_view bytes) {
  // One write(2) takes the whole line. Only after a short write (a full
  // disk) is the rest offered again, to finish the line or learn the error.
  size_t written = 0;
  Status status;
  while (written < bytes.size()) {
    ssize_t n = write(file_.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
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
    try {
      cleanup_thread_ = std::thread([this] { runCleanup(); });
    } catch (const std::system_error&) {
      return;  // no thread to be had now; the next signal tries again
    }
  }
  cleanup_pending_ = true;  // a signal already pending absorbs this one
  cleanup_cv_.notify_all();
}

void RotatingFile::runCleanup() {
  std::unique_lock<std::mutex> lock(cleanup_mu_);
  while (true) {
    cleanup_cv_.wait(lock, [this] { return cleanup_pending_ || cleanup_stopping_; });
    if (cleanup_stopping_) return;
    cleanup_pending_ = false;
    cleanup_running_ = true;
    lock.unlock();
    RemoveExcessBackups(names_, options_.backups_to_keep);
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
