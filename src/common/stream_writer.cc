#include "common/stream_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/clock.h"
#include "common/descriptors.h"
#include "common/strings.h"

namespace common {
namespace {

int64_t monotonicMs() { return Clock::Real().MonotonicMicros() / 1000; }

// How often a line waiting for room in a pipe looks again: a pipe says it is
// writable while it has one free page, which a long line may not fit in.
constexpr int kRoomCheckMs = 10;

// poll(2)'s time limit for what is left of a wait.
int pollTimeout(int64_t left_ms) {
  return static_cast<int>(std::clamp<int64_t>(left_ms, 0, INT_MAX));
}

// A description of the pipe of our own, with O_NONBLOCK set; invalid when
// the pipe can't be reopened (no /proc, or no reader left, in which case the
// plain write raises SIGPIPE as it should).
UniqueFd reopenNonBlocking(int fd) {
  return UniqueFd(KeepAboveStdio(open(SelfFdPath(fd).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)));
}

}  // namespace

StreamWriter::StreamWriter(int fd, std::string name) : StreamWriter(fd, std::move(name), {}) {}

StreamWriter::StreamWriter(int fd, std::string name, Options options)
    : fd_(fd), name_(std::move(name)), options_(options), write_fd_(fd) {}

void StreamWriter::chooseMode() {
  looked_ = true;
  struct stat info;
  if (fstat(fd_, &info) != 0) return;  // closed: the plain write reports it
  if (S_ISSOCK(info.st_mode)) {
    mode_ = Mode::kSocket;
  } else if (S_ISFIFO(info.st_mode)) {
    own_ = reopenNonBlocking(fd_);
    if (own_.valid()) {
      mode_ = Mode::kNonBlocking;
      write_fd_ = own_.get();
      const long page = sysconf(_SC_PAGESIZE);
      if (page > 0) page_size_ = static_cast<size_t>(page);
    }
  }
}

ssize_t StreamWriter::offer(std::string_view bytes) {
  if (mode_ == Mode::kSocket) {
    ssize_t n = send(write_fd_, bytes.data(), bytes.size(), MSG_DONTWAIT);
    // Not a socket after all (its peer may be gone in ways send dislikes):
    // a plain write says what is wrong.
    if (n >= 0 || errno != ENOTSOCK) return n;
    mode_ = Mode::kPlain;
  }
  return write(write_fd_, bytes.data(), bytes.size());
}

bool StreamWriter::waitWritable(int timeout_ms) {
  if (timeout_ms <= 0) return false;
  pollfd stream{write_fd_, POLLOUT, 0};
  // EINTR: a signal came, most likely a stop request; the loop must see it.
  return poll(&stream, 1, timeout_ms) == 1 && (stream.revents & POLLOUT) != 0;
}

bool StreamWriter::roomForWholeLine(size_t length) const {
  // A pipe takes up to PIPE_BUF bytes whole or not at all by itself.
  if (mode_ != Mode::kNonBlocking || length <= PIPE_BUF) return true;
  const int size = fcntl(write_fd_, F_GETPIPE_SZ);
  int queued = 0;
  if (size <= 0 || ioctl(write_fd_, FIONREAD, &queued) != 0) return true;  // can't tell
  const size_t pages = static_cast<size_t>(size) / page_size_;
  const size_t needed = (length + page_size_ - 1) / page_size_;
  if (needed > pages) return true;  // never fits whole: offered all the same
  // The pipe holds its bytes in pages, and a page may hold little more than
  // half a page of them (a write of just over half a page takes a page of
  // its own); besides, the first page may be read but in part and the last
  // one filled but in part.
  const size_t queued_bytes = static_cast<size_t>(std::max(queued, 0));
  const size_t used = queued_bytes == 0 ? 0 : (2 * queued_bytes + page_size_ - 1) / page_size_ + 2;
  return used + needed <= pages;
}

bool StreamWriter::waitForRoom(size_t length) {
  if (roomForWholeLine(length)) return true;
  if (stalled_) return false;
  const int64_t deadline = monotonicMs() + options_.wait_ms;
  while (true) {
    const int64_t left = deadline - monotonicMs();
    if (left <= 0) return false;
    // A poll of no descriptor: a sleep that a signal (a stop request) ends.
    if (poll(nullptr, 0, pollTimeout(std::min<int64_t>(left, kRoomCheckMs))) < 0) return false;
    if (roomForWholeLine(length)) return true;
  }
}

Status StreamWriter::writeSome(std::string_view bytes, size_t* done) {
  // A stream already known to be stalled gets one try, no wait.
  const int64_t deadline = monotonicMs() + (stalled_ ? 0 : options_.wait_ms);
  while (*done < bytes.size()) {
    ssize_t n = offer(bytes.substr(*done));
    if (n > 0) {
      *done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return Status::Error(SystemError("write", name_, errno));
    }
    // Would block, or a signal cut a plain write short: wait, within the
    // time left, for room.
    if (n == 0 || !waitWritable(static_cast<int>(deadline - monotonicMs()))) break;
  }
  return Status();
}

WriteResult StreamWriter::Write(std::string_view bytes) {
  if (!looked_) chooseMode();
  if (!pending_.empty()) {
    size_t done = 0;
    Status status = writeSome(pending_, &done);
    pending_.erase(0, done);
    if (!status.ok()) {
      pending_.clear();  // the stream is broken: nothing more goes out on it
      return {0, status};
    }
    if (!pending_.empty()) {
      stalled_ = true;
      return {0, Status::Error(SystemError("write", name_, EAGAIN))};
    }
  }
  size_t done = 0;
  if (!waitForRoom(bytes.size())) {
    stalled_ = true;
    return {0, Status::Error(SystemError("write", name_, EAGAIN))};
  }
  Status status = writeSome(bytes, &done);
  if (!status.ok()) return {done, status};
  if (done == 0) {
    stalled_ = true;
    return {0, Status::Error(SystemError("write", name_, EAGAIN))};
  }
  stalled_ = false;
  // Part of the line is out: the rest must follow before anything else, or
  // the reader would see the line torn.
  if (done < bytes.size()) pending_.assign(bytes.substr(done));
  return {bytes.size(), Status()};
}

bool StreamWriter::FinishLine(int wait_ms) {
  if (pending_.empty()) return true;
  const int64_t deadline = monotonicMs() + wait_ms;
  while (!pending_.empty()) {
    const int64_t left = deadline - monotonicMs();
    if (left <= 0) return false;
    pollfd stream{write_fd_, POLLOUT, 0};
    if (poll(&stream, 1, pollTimeout(left)) != 1) continue;  // time up or a signal: look again
    // A blocking stream (one of the plain ones) takes no more than a pipe
    // with one free page does without waiting.
    std::string_view rest = pending_;
    if (mode_ == Mode::kPlain) rest = rest.substr(0, PIPE_BUF);
    const ssize_t n = offer(rest);
    if (n > 0) {
      pending_.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      pending_.clear();  // the stream is broken: nothing more goes out on it
      return false;
    }
  }
  stalled_ = false;  // its reader reads
  return true;
}

}  // namespace common
