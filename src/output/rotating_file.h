// RotatingFile: the output file that heartbeat lines are appended to. Each
// line goes in with one write(2) on an O_APPEND descriptor; when the next line
// would take the file past its size limit, the file is moved to a time-stamped
// backup name and a new one started, and a clean-up thread of its own deletes
// the oldest backups beyond the keep-count. Write is serialised by a writer
// lock; the clean-up thread never takes that lock.
//
// A line is whole in the file or absent: a write that fails part-way is cut
// off again, and a partial last line left by a crash is cut off when the file
// is first opened. The file itself is never a symbolic link: a link at the
// path is reported, not followed, and a file that replaces a rotated one is
// created exclusively.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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
    // Where the notice about a cut partial last line goes.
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

  // Blocks until no clean-up pass is pending or running, so that a caller can
  // see the result of the passes signalled so far.
  void WaitForCleanup();

 private:
  common::Status openExistingOrNew(int64_t coming_length);
  common::Status rotate();
  common::Status openNew();
  int64_t cutPartialLastLine(int fd, int64_t looked_up_size);
  common::WriteResult writeThrough(std::string_view bytes);

  void signalCleanup();
  void runCleanup();

  const Options options_;
  const FileNames names_;
  const int64_t max_bytes_;

  std::mutex writer_mu_;  // guards file_ and size_
  common::UniqueFd file_;
  int64_t size_ = 0;

  // One-slot signal to the clean-up thread; the thread starts at the first
  // signal. Never held while a pass runs.
  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  bool cleanup_pending_ = false;
  bool cleanup_running_ = false;
  bool cleanup_stopping_ = false;
  std::thread cleanup_thread_;
};

}  // namespace output
