#include "common/stream_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/clock.h"
#include "common/descriptors.h"
#include "common/strings.h"

namespace common {
namespace {

int64_t monotonicMs() { return Clock::Real().MonotonicMicros() / 1000; }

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

}  // namespace common
