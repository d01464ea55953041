#include "emit/emission_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "common/descriptors.h"
#include "common/fail.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "event/assembly.h"

namespace emit {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kMaxPeriodSeconds = std::numeric_limits<int64_t>::max() / kNanosPerSecond;

common::Status systemFailure(const char* what) {
  return common::Status::Error(std::string(what) + ": " + std::strerror(errno));
}

// The write end of the stop-signal pipe. The handler only writes the signal's
// number to it; the loop reads it from the other end.
int stop_pipe_write = -1;

extern "C" void onStopSignal(int signal_number) {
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
common::Result<common::UniqueFd> receiveStopSignals() {
  constexpr char kFailure[] = "Unable to receive SIGINT and SIGTERM";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return systemFailure(kFailure);
  common::UniqueFd read_end(common::KeepAboveStdio(fds[0]));
  stop_pipe_write = common::KeepAboveStdio(fds[1]);  // kept open until exit
  if (!read_end.valid() || stop_pipe_write < 0) return systemFailure(kFailure);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
    return systemFailure(kFailure);
  }
  return read_end;
}

// A ticker on the monotonic clock whose ticks fall at whole multiples of the
// period after now; the timer counts the ticks that pass unread.
common::Result<common::UniqueFd> startTicker(int64_t period_seconds) {
  constexpr char kFailure[] = "Unable to start the ticker";
  common::UniqueFd ticker(common::KeepAboveStdio(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)));
  if (!ticker.valid()) return systemFailure(kFailure);
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  itimerspec spec{};
  spec.it_interval.tv_sec = static_cast<time_t>(period_seconds);
  spec.it_value = now;
  spec.it_value.tv_sec += static_cast<time_t>(period_seconds);
  if (timerfd_settime(ticker.get(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
    return systemFailure(kFailure);
  }
  return ticker;
}

class TickerAndStopSignals : public WakeupSource {
 public:
  TickerAndStopSignals(common::UniqueFd ticker, common::UniqueFd stop)
      : ticker_(std::move(ticker)), stop_(std::move(stop)) {}

  common::Result<Wakeup> Wait() override {
    while (true) {
      pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {ticker_.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return systemFailure("Unable to wait for the ticker");
      }
      if (fds[0].revents & POLLIN) {
        unsigned char signal_number;
        if (read(stop_.get(), &signal_number, 1) == 1) return Wakeup{Wakeup::Kind::kStop};
      }
      if (fds[1].revents & POLLIN) {
        uint64_t expirations;
        if (read(ticker_.get(), &expirations, sizeof expirations) == sizeof expirations) {
          return Wakeup{Wakeup::Kind::kTick, expirations};
        }
      }
    }
  }

 private:
  common::UniqueFd ticker_;  // closing it stops the ticker
  common::UniqueFd stop_;
};

// run's steps, returning the first failure's message instead of ending the
// process. Reading the period comes first, so a bad period is reported
// before any instance lookup.
common::Status runUntilStopped(const config::ParsedConfig& config) {
  common::Result<int64_t> period = ReadPeriod(config);
  if (!period.ok()) return period.status();
  const meteringevents::MeteringEvent event = event::createHeartbeatEventFromParams(config);
  common::Result<std::unique_ptr<WakeupSource>> wakeups = StartTickerAndStopSignals(*period);
  if (!wakeups.ok()) return wakeups.status();
  EventEmitter emitter(event);
  return RunEmissionLoop(emitter, **wakeups);
}

}  // namespace

common::Result<int64_t> ReadPeriod(const config::ParsedConfig& config) {
  common::Result<std::string> value = config::RequiredConfig(config, "Output", "period");
  if (!value.ok()) return value.status();
  common::Result<int64_t> period = config::ParseInteger(*value);
  if (!period.ok()) {
    return common::Status::Error(
        common::StringPrintf("Expected 'Output.period' to be of type int, but got '%s'",
                             period.status().message().c_str()));
  }
  if (*period <= 0 || *period > kMaxPeriodSeconds) {
    return common::Status::Error(common::StringPrintf(
        "Expected 'Output.period' to be a number of seconds from 1 to %lld, but got '%s'",
        static_cast<long long>(kMaxPeriodSeconds), value->c_str()));
  }
  return *period;
}

common::Result<std::unique_ptr<WakeupSource>> StartTickerAndStopSignals(int64_t period_seconds) {
  common::Result<common::UniqueFd> stop = receiveStopSignals();
  if (!stop.ok()) return stop.status();
  common::Result<common::UniqueFd> ticker = startTicker(period_seconds);
  if (!ticker.ok()) return ticker.status();
  return std::unique_ptr<WakeupSource>(
      new TickerAndStopSignals(std::move(ticker).value(), std::move(stop).value()));
}

common::Status RunEmissionLoop(EventEmitter& emitter, WakeupSource& wakeups) {
  if (common::Status status = emitter.Emit(); !status.ok()) return status;
  while (true) {
    common::Result<Wakeup> wakeup = wakeups.Wait();
    if (!wakeup.ok()) return wakeup.status();
    if (wakeup->kind == Wakeup::Kind::kStop) break;
    // However many periods the tick covers, it gets one emission: a slow
    // output costs at most one catch-up line, not a burst.
    if (common::Status status = emitter.Emit(); !status.ok()) return status;
  }
  return emitter.Emit();  // the final event
}

void emitEvent(const meteringevents::MeteringEvent& event) {
  EventEmitter emitter(event);
  common::Status status = emitter.Emit();
  if (!status.ok()) common::fail("%s", status.message().c_str());
}

void run(const config::ParsedConfig& config) {
  common::Status status = runUntilStopped(config);
  if (!status.ok()) common::fail("%s", status.message().c_str());
}

}  // namespace emit
