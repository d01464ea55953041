// The heartbeat output: the process-wide heartbeatLogger and its one set-up
// (line format, threshold, and a fan-out over standard output and the
// rotating output file), which the steady state runs before its first line.
// Logging on it is safe from any thread, the logger's lock keeping lines
// whole.
#pragma once

#include <unistd.h>

#include <string>

#include "common/logger.h"
#include "common/stream_writer.h"
#include "output/rotating_file.h"

namespace output {

// Standard error at level info until initHeartbeatLogger sets it up.
common::Logger& heartbeatLogger();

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

// Points heartbeatLogger at standard output and a rotating file with
// `settings`, in the line format and at level info. Nothing is opened on
// disk until the first line. Returns the standard-output destination, which
// the logger owns, so that the steady state can let a line it took only in
// part finish at the stop (StreamWriter::FinishLine), on the writing thread.
common::StreamWriter* initHeartbeatLogger(const RotatingFile::Options& settings,
                                          const HeartbeatSinkOptions& options = {});

}  // namespace output
