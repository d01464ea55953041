// Names of the output file and its time-stamped backups, the clean-up pass
// that deletes the oldest backups beyond a keep-count, and the thread that
// runs those passes. The functions are safe from any thread (a pass touches
// only backup files, never the current file).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/environment.h"
#include "common/unique_fd.h"

namespace output {

// The parts of the output file's name that its backups are named after.
struct FileNames {
  std::string filename;   // the output file's path
  std::string dir;        // its directory ("." for a bare name)
  std::string stem;       // the last element without its extension
  std::string extension;  // from the last "." of the last element, dot included; may be empty

  static FileNames FromPath(std::string_view path);

  // <dir>/<stem>-YYYY-MM-DDTHH-MM-SS.mmm<extension> for the UTC time, the
  // milliseconds truncated.
  std::string BackupPath(std::chrono::system_clock::time_point time) const;

  // Milliseconds since the epoch of the time in a backup's name (with or
  // without a trailing ".gz"), or nullopt when the name is not exactly a
  // backup name of this file with a valid date and time.
  std::optional<int64_t> BackupTime(std::string_view entry_name) const;
};

// The path used when no output path is configured: the temporary directory
// (TMPDIR when set and not empty, else "/tmp") joined with the last element
// of the invocation name and "-events.log".
std::string DefaultFileName(const common::Environment& environment);

// "dir/name", or just "name" when dir is ".".
std::string JoinPath(std::string_view dir, std::string_view name);

// Opens the directory for listing on a descriptor above the standard
// streams, as the clean-up thread must: with standard output closed, a plain
// opendir would take descriptor 1 while the writer's thread writes to it.
// Invalid when the directory can't be opened.
common::UniqueDir OpenDirectoryAboveStdio(const std::string& path);

// One clean-up pass: lists the directory and deletes the backups (a backup
// and its ".gz" twin count as one) beyond the newest backups_to_keep. Newest
// means: the backups this process made, latest first, in the order it made
// them (their names may disagree after the wall clock was stepped back), then
// every other backup, by the time in its name. `made` holds the names (last
// elements) of this process's backups, oldest first. Does nothing when
// backups_to_keep is 0 and deletes nothing when it is negative. Errors are
// ignored: a pass is best effort and the next one tries again.
void RemoveExcessBackups(const FileNames& names, int64_t backups_to_keep,
                         const std::vector<std::string>& made = {});

// The clean-up thread of one output file: one pass for each signal, for as
// long as it lives. Signalling never waits for a pass, so a write never
// does; a signal that finds one pending is merged into it. The thread starts
// at the first signal and shares no lock with the file's writer.
class BackupCleaner {
 public:
  BackupCleaner(FileNames names, int64_t backups_to_keep);
  // Stops the thread after the pass it may be running.
  ~BackupCleaner();
  BackupCleaner(const BackupCleaner&) = delete;
  BackupCleaner& operator=(const BackupCleaner&) = delete;

  void Signal();
  // Notes a backup this process made (its name in the directory), for the
  // passes to rank above all others.
  void RecordBackup(std::string name);
  // Blocks until no pass is pending or running, so that a caller can see the
  // result of the passes signalled so far.
  void WaitForIdle();

 private:
  void run();

  const FileNames names_;
  const int64_t backups_to_keep_;

  // One-slot signal to the thread. Never held while a pass runs.
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool running_ = false;
  bool stopping_ = false;
  // The names of the backups this process made, oldest first: the latest
  // backups_to_keep of them, since a pass keeps no more.
  std::vector<std::string> made_;
  std::thread thread_;
};

}  // namespace output
