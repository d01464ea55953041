// StreamWriter: a byte sink on one of the process's standard streams that
// never keeps the daemon waiting for long. Standard output and error are
// often a pipe or a socket read by someone else (the journal, a log
// collector); when that reader stops reading, a plain write(2) would block
// until it reads again, holding back the output file's lines and any stop
// request with it.
//
// So every line is offered without blocking, and only when the stream can't
// take it at once does the writer wait, for at most `wait_ms` and not at
// all while the stream is known to be stalled; a signal (a stop request)
// ends the wait. A line the stream did not take at all is left out of it and
// reported as "write <name>: resource temporarily unavailable". A line is
// not started where it can't go in whole: a pipe takes a line of up to
// PIPE_BUF bytes whole or not at all, and a longer one is offered only when
// the pipe's free room (its size less what is queued, counted in the pages
// the pipe holds its bytes in) takes it whole. Where a stream took only part
// of a line all the same (a socket whose room can't be known, a line longer
// than the whole pipe), the rest is kept and goes out before anything else,
// the lines that come meanwhile being left out, and FinishLine gives it a
// last bounded chance at the stop.
//
// How a line is offered without blocking depends on what the stream is: a
// socket takes send(MSG_DONTWAIT); a pipe or FIFO is reopened through
// /proc/self/fd as a description of our own, set non-blocking (the
// inherited one may be shared with other processes, which must not see its
// mode change); anything else (a file, a terminal) takes a plain write,
// which a signal still interrupts. Not thread-safe; its caller (a logger)
// serialises writes.
#pragma once

#include <string>
#include <string_view>

#include "common/logger.h"
#include "common/unique_fd.h"

namespace common {

class StreamWriter : public Writer {
 public:
  // A stream that has not read for this long is taken as stalled.
  static constexpr int kDefaultWaitMs = 250;

  struct Options {
    int wait_ms = kDefaultWaitMs;
  };

  // `name` is the stream's name in errors, such as "/dev/stdout".
  StreamWriter(int fd, std::string name);
  StreamWriter(int fd, std::string name, Options options);

  WriteResult Write(std::string_view bytes) override;

  // Waits up to `wait_ms` (whatever the stall state, a signal not ending
  // it) for the stream to take the rest of a line it took only in part.
  // True when no part of a line is left over.
  bool FinishLine(int wait_ms);

 private:
  enum class Mode { kPlain, kSocket, kNonBlocking };

  // Looks at what the stream is, once, at the first write: the descriptor
  // is the one the process has then.
  void chooseMode();
  // One write of as much as the stream takes now; write(2)'s result.
  ssize_t offer(std::string_view bytes);
  // Writes what it can of `bytes` from `*done` on, waiting no longer than
  // the stall rules allow. Returns a non-ok status only for a failure other
  // than "would block".
  Status writeSome(std::string_view bytes, size_t* done);
  // Waits until the stream can take more, or the time is up, or a signal
  // came. True when it can.
  bool waitWritable(int timeout_ms);
  // Whether a line of `length` bytes may be started now: false only when
  // the stream is a pipe whose free room is known to be too small for it.
  bool roomForWholeLine(size_t length) const;
  // Waits, within the stall rules, until the pipe has room for the whole
  // line. True when it has.
  bool waitForRoom(size_t length);

  const int fd_;
  const std::string name_;
  const Options options_;
  bool looked_ = false;
  Mode mode_ = Mode::kPlain;
  UniqueFd own_;             // the non-blocking description of a pipe, when there is one
  size_t page_size_ = 4096;  // the unit a pipe holds its bytes in
  int write_fd_;
  bool stalled_ = false;
  std::string pending_;  // the rest of a line the stream took only part of
};

}  // namespace common
