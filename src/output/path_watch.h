// Whether the output file's path still names the open file. Lines written
// to a file that lost its name (removed, moved away, or replaced by another
// at the path) reach no reader of the path. An inotify watch on the open
// file itself tells when to look, so a line costs no look-up of the path
// while nothing happens; without a watch, every line looks. Used under the
// writer's lock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "common/unique_fd.h"

namespace output {

class PathWatch {
 public:
  // What the path names now, compared with the watched file.
  enum class AtPath { kOpenFile, kNothing, kAnotherFile };

  // Watches the file open on fd, whose identity `info` tells, in place of
  // any file watched before.
  void Watch(int fd, const struct stat& info);
  // Stops watching; the notices already queued only make the path looked at.
  void Unwatch();

  // Whether the path may name another file than the watched one: a notice
  // came, the file is new, or there is no watch. Cheap when nothing changed.
  bool MayHaveChanged();
  AtPath LookAt(const std::string& path) const;

 private:
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // Notices of the watched file's link count changing or its being moved
  // (made at the first watch), and the watch: -1 when there is none.
  common::UniqueFd notices_;
  int watch_ = -1;
  // The path is looked at before the next line in any case: the file may
  // have lost its name before its watch was set.
  bool look_next_ = false;
};

}  // namespace output
