// The heartbeat output: the set-up of a heartbeat logger (line format,
// threshold, and a fan-out over standard output and the rotating output
// file), which the steady state runs on a logger of its own, and the
// process-wide heartbeatLogger with its set-up from the Output section.
// Logging on a set-up logger is safe from any thread, the logger's lock
// keeping lines whole.
#pragma once

#include <unistd.h>

#include <string>

#include "common/logger.h"
#include "common/stream_writer.h"
#include "config/config.h"
#include "output/rotating_file.h"

namespace output {

// Standard error at level info until initHeartbeatLogger sets it up.
common::Logger& heartbeatLogger();

// Reads Path, MaxBytes and BackupCount and points heartbeatLogger at standard
// output and the rotating file; returns the file's settings, which the
// steady state sets up its own output from. Ends the process through
// common::fail when a key is missing or a number does not convert.
RotatingFile::Options initHeartbeatLogger(const config::ParsedConfig& config);

// The output file's settings from the Output section, read in the order Path,
// MaxBytes, BackupCount. A MaxBytes below one megabyte is rounded up to one
// with a notice on the diagnostic log. Errors carry the message the daemon
// ends with: a missing key's, or "Expected Output.MaxBytes to be an integer
// type: '<conversion error>'" (likewise BackupCount).
common::Result<RotatingFile::Options> ReadOutputSettings(const config::ParsedConfig& config);

// What became of the latest line at the output file (the second
// destination), for a caller that reports the file's health: the file's
// name and the last write's error (ok when the file took the whole line).
// Written under the logger's lock; read by the thread that logs, after its
// line.
struct FileWriteRecord {
  std::string filename;
  bool written = false;  // any line yet
  common::Status last;
};

struct HeartbeatSinkOptions {
  int stdout_fd = STDOUT_FILENO;           // first destination, reported as "/dev/stdout"
  FileWriteRecord* file_record = nullptr;  // null: nobody asks
};

// Points the logger at standard output and a rotating file with `settings`:
// the one set-up of a heartbeat output, for heartbeatLogger and for the
// steady state's own. Returns the standard-output destination, which the
// logger owns, so that the steady state can let a line it took only in part
// finish at the stop (StreamWriter::FinishLine), on the writing thread.
common::StreamWriter* ConfigureHeartbeatLogger(common::Logger& logger,
                                               RotatingFile::Options settings,
                                               const HeartbeatSinkOptions& options);

}  // namespace output
