// Names of the output file and its time-stamped backups, and the clean-up
// pass that deletes the oldest backups beyond a keep-count. Pure functions
// over the file system; safe from any thread (the pass touches only backup
// files, never the current file).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

}  // namespace output
