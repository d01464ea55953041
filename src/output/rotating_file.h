// RotatingFile: the output file that heartbeat lines are appended to. Each
// line goes in with one write(2) on an O_APPEND descriptor; when the next line
// would take the file past its size limit, the file is moved to a time-stamped
// backup name (never over an existing file) and a new one started, and a
// clean-up thread of its own deletes the oldest backups beyond the keep-count
// (the ones this process made count as newer than any other, whatever the
// clock said when it named them).
// Write is serialised by a writer lock; the clean-up thread never takes that
// lock.
//
// A line is whole in the file or absent, and a reader following the file
// never sees bytes that are taken back: the space for a line is reserved
// before it is written (ahead, in chunks), so a full disk or the process's
// file size limit refuses the line before any of it is written. Only where
// the file system can't reserve is a write that fails part-way cut off again.
// A partial last line left by a crash is cut off when the file is first
// opened.
//
// Nothing blocks: the file is opened without waiting (a FIFO without a
// reader is refused with the system's reason). When the open file was
// removed (or its directory), moved away or replaced, the next line goes to
// the file at the path, started anew if need be. An inotify watch on the
// open file tells when to look, so a line costs no look-up of the path while
// nothing happens; without one, the path is looked up before every line. The file
// itself is never a symbolic link: a link at the path is reported, not
// followed, and a file that replaces a rotated one is created exclusively.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/environment.h"
#include "common/logger.h"
#include "common/status.h"
#include "common/unique_fd.h"
#include "output/backups.h"

namespace output {

class RotatingFile : public common::Writer {
 public:
  static constexpr int64_t kBytesPerMegabyte = 1048576;

  struct Options {
    // The output file. Empty: "<TMPDIR or /tmp>/<invocation name>-events.log".
    std::string path;
    // The size limit in megabytes of 1048576 bytes; at least 1.
    int64_t max_megabytes = 1;
    // How many backups the clean-up keeps; 0 or below keeps all of them.
    int64_t backups_to_keep = 0;
    // The wall clock that backup names are stamped with.
    common::Clock* clock = &common::Clock::Real();
    // Where TMPDIR and the invocation name come from for an empty path.
    const common::Environment* environment = &common::Environment::Process();
    // Where the notices about a cut partial last line and a vanished file go.
    common::Logger* diagnostics = &common::LOG();
  };

  // Touches nothing on disk: the file is opened at the first write.
  explicit RotatingFile(Options options);
  // Stops the clean-up thread (after the pass it may be running) and closes
  // the file.
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends one line, opening the file or rotating it first when needed.
  // Errors read as the operation that failed, e.g. "can't open new logfile:
  // open /var/log/hb/events.log: permission denied".
  common::WriteResult Write(std::string_view bytes) override;

  const std::string& filename() const { return names_.filename; }

  // How far ahead of the end space is reserved for coming lines.
  static constexpr int64_t kReserveChunk = 64 * 1024;

  // Blocks until no clean-up pass is pending or running, so that a caller can
  // see the result of the passes signalled so far.
  void WaitForCleanup();

 private:
  // Whether space for a line can be reserved in the open file.
  enum class Reservation { kAhead, kUnavailable };
  // What the path names now, compared with the open file.
  enum class AtPath { kOpenFile, kNothing, kAnotherFile };

  common::Status openExistingOrNew(int64_t coming_length);
  common::Status rotate();
  common::Status openNew();
  common::Status moveToBackup();
  common::Status adopt(common::UniqueFd file, int64_t size);
  int64_t cutPartialLastLine(int fd, int64_t looked_up_size);
  bool pathMayHaveChanged();
  AtPath lookAtPath() const;
  void leaveVanishedFile(AtPath found);
  void watchOpenFile();
  void unwatchOpenFile();
  common::Status makeRoom(int64_t length);
  common::WriteResult writeThrough(std::string_view bytes);

  void signalCleanup();
  // Notes a backup this process made (its name in the directory), for the
  // clean-up to rank above all others.
  void recordBackup(std::string name);
  void runCleanup();

  const Options options_;
  const FileNames names_;
  const int64_t max_bytes_;

  std::mutex writer_mu_;  // guards everything below, up to the clean-up's
  common::UniqueFd file_;
  int64_t size_ = 0;
  // The open file's identity, to tell whether the path still names it.
  dev_t file_device_ = 0;
  ino_t file_inode_ = 0;
  Reservation reservation_ = Reservation::kUnavailable;
  // Space is reserved up to this offset of the open file.
  int64_t reserved_end_ = 0;
  // The process's file size limit (RLIMIT_FSIZE), read at each open and
  // again when a line meets it.
  int64_t file_size_limit_ = 0;
  // Notices of the open file's link count changing or its being moved
  // (inotify, made at the first open), and the watch on the open file: -1
  // when there is none, and then every line looks at the path.
  common::UniqueFd notices_;
  int watch_ = -1;
  // The path is looked at before the next line in any case: the file may
  // have lost its name before its watch was set.
  bool look_next_ = false;

  // One-slot signal to the clean-up thread; the thread starts at the first
  // signal. Never held while a pass runs.
  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  bool cleanup_pending_ = false;
  bool cleanup_running_ = false;
  bool cleanup_stopping_ = false;
  // The names of the backups this process made, oldest first: the latest
  // backups_to_keep of them, since the clean-up keeps no more.
  std::vector<std::string> made_backups_;
  std::thread cleanup_thread_;
};

}  // namespace output
