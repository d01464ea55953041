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
//
// This file holds the rotation itself: opening, moving to a backup, writing.
// The watch on the path is PathWatch, the space reserved ahead
// SpaceReservation, the cut of a crash's partial line CutPartialLastLine, and
// the clean-up thread BackupCleaner (backups.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/environment.h"
#include "common/logger.h"
#include "common/status.h"
#include "common/unique_fd.h"
#include "output/backups.h"
#include "output/path_watch.h"
#include "output/space_reservation.h"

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
  static constexpr int64_t kReserveChunk = SpaceReservation::kChunk;

  // Blocks until no clean-up pass is pending or running, so that a caller can
  // see the result of the passes signalled so far.
  void WaitForCleanup();

 private:
  common::Status openExistingOrNew(int64_t coming_length);
  common::Status rotate();
  common::Status openNew();
  common::Status moveToBackup();
  common::Status adopt(common::UniqueFd file, int64_t size);
  void leaveVanishedFile(PathWatch::AtPath found);
  common::WriteResult writeThrough(std::string_view bytes);

  const Options options_;
  const FileNames names_;
  const int64_t max_bytes_;

  std::mutex writer_mu_;  // guards everything below, up to the clean-up
  common::UniqueFd file_;
  int64_t size_ = 0;
  PathWatch path_watch_;
  SpaceReservation space_;

  // Declared last, so that its thread stops before anything else goes.
  BackupCleaner cleaner_;
};

}  // namespace output
