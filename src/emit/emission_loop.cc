#include "emit/emission_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/descriptors.h"
#include "common/fail.h"
#include "common/logger.h"
#include "event/assembly.h"
#include "event/json_encoder.h"
#include "output/heartbeat_logger.h"

namespace emit {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kMaxPeriodSeconds = std::numeric_limits<int64_t>::max() / kNanosPerSecond;

uint64_t NowMillis() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// The write end of the stop-signal pipe. The handler only writes the signal's
// number to it; the loop reads it from the other end.
int stop_pipe_write = -1;

extern "C" void OnStopSignal(int signal_number) {
  int saved_errno = errno;
  unsigned char byte = static_cast<unsigned char>(signal_number);
  ssize_t ignored = write(stop_pipe_write, &byte, 1);  // a full pipe: one is pending already
  (void)ignored;
  errno = saved_errno;
}

// SIGINT and SIGTERM stop ending the process: from here on each is queued
// as a byte on a pipe whose read end is returned. A handler (rather than a
// blocked mask and a signalfd) takes them in whichever thread the kernel
// picks, so a helper thread that still has them unblocked, such as a name
// lookup the metadata exchange abandoned, cannot end the process by them.
int ReceiveStopSignals() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    common::fail("Unable to receive SIGINT and SIGTERM: %s", std::strerror(errno));
  }
  int read_end = common::KeepAboveStdio(fds[0]);
  stop_pipe_write = common::KeepAboveStdio(fds[1]);
  if (read_end < 0 || stop_pipe_write < 0) {
    common::fail("Unable to receive SIGINT and SIGTERM: %s", std::strerror(errno));
  }
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
    common::fail("Unable to receive SIGINT and SIGTERM: %s", std::strerror(errno));
  }
  return read_end;
}

// A ticker on the monotonic clock whose ticks fall at whole multiples of the
// period after now; ticks missed during an emission collapse into one.
int StartTicker(int64_t period_seconds) {
  int fd = common::KeepAboveStdio(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
  if (fd < 0) common::fail("Unable to start the ticker: %s", std::strerror(errno));
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  itimerspec spec{};
  spec.it_interval.tv_sec = static_cast<time_t>(period_seconds);
  spec.it_value = now;
  spec.it_value.tv_sec += static_cast<time_t>(period_seconds);
  if (timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
    common::fail("Unable to start the ticker: %s", std::strerror(errno));
  }
  return fd;
}

enum class Wakeup { kTick, kSignal };

// Waits without a time limit for a tick or a stop signal and takes it.
Wakeup WaitForTickOrSignal(int ticker_fd, int stop_fd) {
  while (true) {
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {ticker_fd, POLLIN, 0}};
    int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      common::fail("Unable to wait for the ticker: %s", std::strerror(errno));
    }
    if (fds[0].revents & POLLIN) {
      unsigned char signal_number;
      if (read(stop_fd, &signal_number, 1) == 1) return Wakeup::kSignal;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t expirations;
      if (read(ticker_fd, &expirations, sizeof expirations) == sizeof expirations) {
        return Wakeup::kTick;
      }
    }
  }
}

}  // namespace

int64_t ReadPeriod(const config::ParsedConfig& config) {
  std::string value = config::getRequiredConfig(config, "Output", "period");
  common::Result<int64_t> period = config::ParseInteger(value);
  if (!period.ok()) {
    common::fail("Expected 'Output.period' to be of type int, but got '%s'",
                 period.status().message().c_str());
  }
  if (*period <= 0 || *period > kMaxPeriodSeconds) {
    common::fail("Expected 'Output.period' to be a number of seconds from 1 to %lld, but got '%s'",
                 static_cast<long long>(kMaxPeriodSeconds), value.c_str());
  }
  return *period;
}

common::Result<std::string> NewEventId() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return common::Status::Error(std::string("getrandom: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(n);
  }
  bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0F];
  }
  return id;
}

void emitEvent(const meteringevents::MeteringEvent& event) {
  meteringevents::MeteringEvent copy = event;
  copy.set_timestamp(NowMillis());
  common::Result<std::string> id = NewEventId();
  if (!id.ok()) common::fail("Unable to generate an event id: %s", id.status().message().c_str());
  copy.set_id(std::move(id).value());
  common::Result<std::string> json = event::EncodeJson(copy);
  if (!json.ok()) {
    common::fail("Unable to marshall metering event: %s", json.status().message().c_str());
  }
  output::heartbeatLogger().Log(common::Level::kInfo, *json);
}

void run(const config::ParsedConfig& config) {
  int64_t period = ReadPeriod(config);
  meteringevents::MeteringEvent event = event::createHeartbeatEventFromParams(config);
  int stop_fd = ReceiveStopSignals();
  int ticker_fd = StartTicker(period);
  emitEvent(event);
  while (WaitForTickOrSignal(ticker_fd, stop_fd) == Wakeup::kTick) emitEvent(event);
  emitEvent(event);
  close(ticker_fd);
}

}  // namespace emit
