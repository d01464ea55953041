#include "output/rotating_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/descriptors.h"
#include "common/strings.h"

namespace output {
namespace {

using common::Status;
using common::SystemError;
using common::WriteResult;

constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CLOEXEC;
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kDirectoryMode = 0755;

// "<operation> <path>: <system text>", the text's first letter lowered.
// Creates the directory and its missing parents.
Status MakeDirectories(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return Status();
    return Status::Error(SystemError("mkdir", path, ENOTDIR));
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    Status parent = MakeDirectories(path.substr(0, slash));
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
int OpenFile(const std::string& path, int flags, mode_t mode = 0) {
  return common::KeepAboveStdio(open(path.c_str(), flags, mode));
}

std::string ResolveFileName(const std::string& path) {
  if (!path.empty()) return path;
  return DefaultFileName(program_invocation_name, std::getenv("TMPDIR"));
}

}  // namespace

RotatingFile::RotatingFile(Options options)
    : options_(std::move(options)),
      names_(FileNames::FromPath(ResolveFileName(options_.path))),
      max_bytes_(options_.max_megabytes * kBytesPerMegabyte) {}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard<std::mutex> lock(cleanup_mu_);
    cleanup_stopping_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  if (fd_ >= 0) close(fd_);
}

WriteResult RotatingFile::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(writer_mu_);
  const int64_t length = static_cast<int64_t>(bytes.size());
  if (length > max_bytes_) {
    return {0, Status::Error(common::StringPrintf(
                   "write length %lld exceeds maximum file size %lld",
                   static_cast<long long>(length), static_cast<long long>(max_bytes_)))};
  }
  if (fd_ < 0) {
    Status opened = OpenExistingOrNew(length);
    if (!opened.ok()) return {0, opened};
  }
  if (size_ + length > max_bytes_) {
    Status rotated = Rotate();
    if (!rotated.ok()) return {0, rotated};
  }
  return WriteThrough(bytes);
}

Status RotatingFile::OpenExistingOrNew(int64_t coming_length) {
  SignalCleanup();
  struct stat info;
  if (stat(names_.filename.c_str(), &info) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Status::Error("error getting log file info: " +
                         SystemError("stat", names_.filename, errno));
  }
  // At start-up a line that would fill the file exactly goes to a new file.
  if (info.st_size + coming_length >= max_bytes_) return Rotate();
  int fd = OpenFile(names_.filename, kOpenFlags);
  if (fd < 0) return OpenNew();  // e.g. not writable: move it aside and start anew
  fd_ = fd;
  size_ = info.st_size;
  return Status();
}

Status RotatingFile::Rotate() {
  if (fd_ >= 0) {
    int closed = close(fd_);
    int error = errno;
    fd_ = -1;
    if (closed != 0) return Status::Error(SystemError("close", names_.filename, error));
  }
  Status opened = OpenNew();
  if (!opened.ok()) return opened;
  SignalCleanup();
  return Status();
}

Status RotatingFile::OpenNew() {
  Status made = MakeDirectories(names_.dir);
  if (!made.ok()) return Status::Error("can't make directories for new logfile: " + made.message());

  const std::string& name = names_.filename;
  struct stat previous;
  // A directory at the path is not a previous file: it is left where it is
  // and the open below reports it.
  if (stat(name.c_str(), &previous) == 0 && !S_ISDIR(previous.st_mode)) {
    std::string backup = names_.BackupPath(options_.now());
    if (rename(name.c_str(), backup.c_str()) != 0) {
      return Status::Error("can't rename log file: " +
                           SystemError("rename", name + " " + backup, errno));
    }
    // The replacement takes the previous file's mode, owner and group. Its
    // descriptor is kept rather than reopened, so a mode without write
    // permission still takes this line instead of failing on every heartbeat.
    int fd = OpenFile(name, kOpenFlags | O_CREAT | O_TRUNC, previous.st_mode & 07777);
    if (fd < 0) return Status::Error(SystemError("open", name, errno));
    if (fchown(fd, previous.st_uid, previous.st_gid) != 0) {
      int error = errno;
      close(fd);
      return Status::Error(SystemError("chown", name, error));
    }
    fd_ = fd;
    size_ = 0;
    return Status();
  }

  int fd = OpenFile(name, kOpenFlags | O_CREAT | O_TRUNC, kNewFileMode);
  if (fd < 0) return Status::Error("can't open new logfile: " + SystemError("open", name, errno));
  fd_ = fd;
  size_ = 0;
  return Status();
}

WriteResult RotatingFile::WriteThrough(std::string_view bytes) {
  // One write(2) takes the whole line. Only after a short write (a full
  // disk) is the rest offered again, to finish the line or learn the error.
  size_t written = 0;
  Status status;
  while (written < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = Status::Error(SystemError("write", names_.filename, errno));
      break;
    }
    if (n == 0) break;
    written += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(written);
  return {written, status};
}

void RotatingFile::SignalCleanup() {
  std::lock_guard<std::mutex> lock(cleanup_mu_);
  if (!cleanup_thread_.joinable()) {
    try {
      cleanup_thread_ = std::thread([this] { RunCleanup(); });
    } catch (const std::system_error&) {
      return;  // no thread to be had now; the next signal tries again
    }
  }
  cleanup_pending_ = true;  // a signal already pending absorbs this one
  cleanup_cv_.notify_all();
}

void RotatingFile::RunCleanup() {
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
