#include "output/path_watch.h"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <utility>

#include "common/descriptors.h"

namespace output {
namespace {

// Reads of the inotify notices before a line, 4 KiB each; more left queued
// only make the next line look at the path again.
constexpr int kMaxNoticeReads = 16;

}  // namespace

// Watches the file itself (through its descriptor, whatever the path names
// meanwhile). Without inotify (no instance left for this user, or no
// /proc), every line looks at the path instead.
void PathWatch::Watch(int fd, const struct stat& info) {
  device_ = info.st_dev;
  inode_ = info.st_ino;
  Unwatch();
  if (!notices_.valid()) {
    notices_.reset(common::KeepAboveStdio(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)));
    if (!notices_.valid()) return;  // tried again at the next open
  }
  watch_ =
      inotify_add_watch(notices_.get(), common::SelfFdPath(fd).c_str(), IN_ATTRIB | IN_MOVE_SELF);
  look_next_ = true;
}

void PathWatch::Unwatch() {
  // Already gone when its file was; what that leaves queued only makes the
  // next line look at the path.
  if (watch_ >= 0) inotify_rm_watch(notices_.get(), watch_);
  watch_ = -1;
}

// The file may have lost its name when its link count changed (removed, or
// replaced by a rename over it) or it was moved. Reading the notices costs
// one system call that finds nothing, where a look-up of the path would walk
// it on every line.
bool PathWatch::MayHaveChanged() {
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
    if (n < 0 && errno != EAGAIN) Unwatch();  // looks at every line from now on
    break;
  }
  return noticed || watch_ < 0;
}

PathWatch::AtPath PathWatch::LookAt(const std::string& path) const {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    // Any other failure (a directory that may no longer be searched) can't
    // tell, and the open file is kept.
    return errno == ENOENT || errno == ENOTDIR ? AtPath::kNothing : AtPath::kOpenFile;
  }
  return info.st_dev == device_ && info.st_ino == inode_ ? AtPath::kOpenFile : AtPath::kAnotherFile;
}

}  // namespace output
