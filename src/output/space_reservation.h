// Room for a line in the open output file, made before any byte of it is
// written: the line is checked against the process's file size limit
// (RLIMIT_FSIZE) and its blocks are reserved (fallocate, ahead in chunks,
// without changing the file's size), so that a full disk or the limit
// refuses the line whole and a reader following the file never sees bytes
// taken back. Where the file system can't reserve, nothing is reserved and
// the writer cuts a failed write off again. Used under the writer's lock.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "common/status.h"

namespace output {

class SpaceReservation {
 public:
  // How far ahead of the end space is reserved for coming lines.
  static constexpr int64_t kChunk = 64 * 1024;

  // For the file named `filename` (in errors), never reserved beyond
  // max_bytes.
  SpaceReservation(std::string filename, int64_t max_bytes);

  // Starts over for a newly opened file that is `size` bytes long; only a
  // regular file can reserve.
  void Start(const struct stat& info, int64_t size);
  // Makes room for `length` bytes at `size`, the end of the file on fd.
  // Errors read "write <filename>: <reason>", e.g. "file too large".
  common::Status MakeRoom(int fd, int64_t size, int64_t length);
  // A write met the file size limit: it may have been lowered meanwhile.
  void FileSizeLimitMet();

 private:
  enum class Reservation { kAhead, kUnavailable };

  const std::string filename_;
  const int64_t max_bytes_;
  Reservation reservation_ = Reservation::kUnavailable;
  // Space is reserved up to this offset of the open file.
  int64_t reserved_end_ = 0;
  // The process's file size limit, read at each start and again when a
  // line meets it.
  int64_t file_size_limit_ = 0;
};

// Gives back the blocks of the regular file on fd beyond its end: space
// reserved for lines that will never come. Cutting a file to its own size
// changes none of its bytes, so a reader sees no truncation.
void ReleaseBlocksBeyondEnd(int fd);

// The same for the file at path, opened afresh, and only when it is still
// the one that `looked_up` describes.
void ReleaseBlocksBeyondEnd(const std::string& path, const struct stat& looked_up);

}  // namespace output
