#include "emit/handover.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/descriptors.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "emit/emission_loop.h"

extern char** environ;

namespace emit {
namespace {

// An encoded event is a small multiple of its configured texts, which come
// from a configuration file of at most 16 MiB; this only bounds a descriptor
// that holds something else.
constexpr size_t kMaxRecordBytes = 256 * 1024 * 1024;

// Set by the build: the emitter's place relative to the daemon's directory,
// the same in the build tree as in the package.
constexpr char kEmitterFromBinary[] = HBGEN_EMITTER_FROM_BINARY;

common::Status emitterError(const std::string& what) {
  return common::Status::Error("heartbeat-emitter: " + what);
}

// The record on a memory file of its own, sealed so that it stays as
// written, at offset 0, above kHandoverFd so that it never is that number.
common::Result<common::UniqueFd> recordOnMemoryFile(const std::string& record) {
  common::UniqueFd created(memfd_create("heartbeat-handover", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!created.valid()) {
    return common::Status::Error(common::SystemError("memfd_create", "heartbeat-handover", errno));
  }
  common::UniqueFd file(fcntl(created.get(), F_DUPFD_CLOEXEC, kHandoverFd + 1));
  if (!file.valid()) return common::Status::Error(common::SystemError("dup", "memory file", errno));
  if (common::Status written = common::WriteAll(file.get(), record, "memory file"); !written.ok()) {
    return written;
  }
  const int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  if (fcntl(file.get(), F_ADD_SEALS, seals) != 0 || lseek(file.get(), 0, SEEK_SET) != 0) {
    return common::Status::Error(common::SystemError("seal", "memory file", errno));
  }
  return file;
}

// A descriptor the process had at kHandoverFd, kept at another number (with
// its close-on-exec flag) while the record takes its place.
struct Displaced {
  int fd = -1;  // -1: kHandoverFd was free
  int flags = 0;
};

common::Result<Displaced> displaceHandoverFd() {
  Displaced displaced;
  displaced.flags = fcntl(kHandoverFd, F_GETFD);
  if (displaced.flags < 0) return displaced;  // free
  const int command = (displaced.flags & FD_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD;
  displaced.fd = fcntl(kHandoverFd, command, kHandoverFd + 1);
  if (displaced.fd < 0) {
    return common::Status::Error(
        common::SystemError("dup", "descriptor " + std::to_string(kHandoverFd), errno));
  }
  return displaced;
}

void restoreHandoverFd(const Displaced& displaced) {
  if (displaced.fd < 0) {
    close(kHandoverFd);
    return;
  }
  dup2(displaced.fd, kHandoverFd);
  fcntl(kHandoverFd, F_SETFD, displaced.flags);
  close(displaced.fd);
}

}  // namespace

common::Result<std::string> EmitterPath() {
  char target[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", target, sizeof target);
  if (n < 0) return common::Status::Error(common::SystemError("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) == sizeof target) {
    return common::Status::Error(common::SystemError("readlink", "/proc/self/exe", ENAMETOOLONG));
  }
  // The link is the binary's real path, with no symbolic link left in it,
  // so a leading ".." can be taken off lexically: the path reads plainly in
  // a diagnostic.
  std::string_view dir(target, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  std::string_view relative = kEmitterFromBinary;
  while (relative.starts_with("../") && !dir.empty()) {
    dir = dir.substr(0, dir.rfind('/'));
    relative.remove_prefix(3);
  }
  return std::string(dir) + "/" + std::string(relative);
}

common::Result<Emitter> OpenEmitter(const std::string& emitter_path) {
  auto refused = [&emitter_path](int error) {
    return common::Status::Error(common::SystemError("execve", emitter_path, error));
  };
  common::UniqueFd opened(open(emitter_path.c_str(), O_PATH | O_CLOEXEC));
  if (!opened.valid()) return refused(errno);
  // Above kHandoverFd, which the record takes at the hand-over.
  common::UniqueFd file(fcntl(opened.get(), F_DUPFD_CLOEXEC, kHandoverFd + 1));
  if (!file.valid()) return common::Status::Error(common::SystemError("dup", emitter_path, errno));
  if (faccessat(file.get(), "", X_OK, AT_EMPTY_PATH) != 0) {
    // A kernel before 5.8, or a sandbox's filter that refuses the call,
    // cannot check the open file itself; its path is checked instead, and
    // the exec still runs the file opened here.
    const int error = errno;
    if (error != ENOSYS && error != EINVAL && error != EPERM) return refused(error);
    if (access(emitter_path.c_str(), X_OK) != 0) return refused(errno);
  }
  return Emitter{emitter_path, std::move(file)};
}

common::Status ExecEmitter(const Emitter& emitter, char* const argv[], const std::string& record) {
  common::Result<common::UniqueFd> record_file = recordOnMemoryFile(record);
  if (!record_file.ok()) return record_file.status();

  const sigset_t stop_signals = StopSignals();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &before);
  common::Result<Displaced> displaced = displaceHandoverFd();
  if (!displaced.ok()) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return displaced.status();
  }
  // dup2 leaves the copy open across the exec.
  if (dup2(record_file->get(), kHandoverFd) < 0) {
    const int error = errno;
    if (displaced->fd >= 0) close(displaced->fd);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return common::Status::Error(
        common::SystemError("dup2", "descriptor " + std::to_string(kHandoverFd), error));
  }
  execveat(emitter.file.get(), "", argv, environ, AT_EMPTY_PATH);
  // Where the call is missing (qemu-user), the path that was checked: the
  // descriptor's /proc/self/fd name would be gone, with the close-on-exec
  // descriptor, by the time an emulator registered for the program opens it.
  if (errno == ENOSYS) execv(emitter.path.c_str(), argv);
  const int error = errno;
  restoreHandoverFd(*displaced);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return common::Status::Error(common::SystemError("execve", emitter.path, error));
}

HandedRecord TakeHandedRecord() {
  common::Result<std::string> bytes = common::ReadOpenFile(
      kHandoverFd, "descriptor " + std::to_string(kHandoverFd), kMaxRecordBytes);
  close(kHandoverFd);
  if (!bytes.ok()) return {emitterError("no hand-over record: " + bytes.status().message())};
  common::Result<HandoverRecord> record = DecodeHandoverRecord(*bytes);
  if (record.ok()) return {std::move(record)};
  return {emitterError(record.status().message()),
          IsOfAnotherFormat(*bytes) ? kOtherFormatExitStatus : 1};
}

}  // namespace emit
