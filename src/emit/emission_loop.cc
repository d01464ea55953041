#include "emit/emission_loop.h"

#include <signal.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/descriptors.h"
#include "common/logger.h"
#include "common/unique_fd.h"
#include "emit/readiness.h"

namespace emit {
namespace {

common::Status systemFailure(const char* what) {
  return common::Status::Error(std::string(what) + ": " + std::strerror(errno));
}

// What the stop signals' handler shares with the loop. Lock-free atomics, so
// the handler may use them whichever thread it interrupts.
std::atomic<int> stop_requested{0};
std::atomic<int> stop_ticker_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Records the request and expires the ticker at once. The loop blocks only
// in the ticker's read, so that read returns (or does not block, when the
// loop was elsewhere) and the loop sees the request: a tick costs one wait
// call, with no second descriptor to poll.
extern "C" void onStopSignal(int signal_number) {
  int saved_errno = errno;
  stop_requested.store(signal_number);
  itimerspec now{};
  now.it_value.tv_nsec = 1;
  timerfd_settime(stop_ticker_fd.load(), 0, &now, nullptr);  // a closed ticker: nothing to wake
  errno = saved_errno;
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

// SIGINT and SIGTERM stop ending the process: from here on each is a stop
// request. A handler (rather than a blocked mask and a signalfd) takes them
// in whichever thread the kernel picks, so a helper thread that still has
// them unblocked cannot end the process by them.
common::Status receiveStopSignals(int ticker_fd) {
  constexpr char kFailure[] = "Unable to receive SIGINT and SIGTERM";
  stop_ticker_fd.store(ticker_fd);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a request must end whatever the loop waits in (a write
  // to a stalled stream included), not have it restarted.
  action.sa_flags = 0;
  if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
    return systemFailure(kFailure);
  }
  const sigset_t stop_signals = StopSignals();
  if (int error = pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr); error != 0) {
    errno = error;
    return systemFailure(kFailure);
  }
  return common::Status();
}

class TickerAndStopSignals : public WakeupSource {
 public:
  explicit TickerAndStopSignals(common::UniqueFd ticker) : ticker_(std::move(ticker)) {}
  ~TickerAndStopSignals() override { stop_ticker_fd.store(-1); }

  common::Result<Wakeup> Wait() override {
    while (stop_requested.load() == 0) {
      uint64_t expirations;
      ssize_t n = read(ticker_.get(), &expirations, sizeof expirations);
      if (n < 0 && errno == EINTR) continue;
      if (n != sizeof expirations) return systemFailure("Unable to wait for the ticker");
      // The handler's expiry is no tick: a request that came with it wins.
      if (stop_requested.load() == 0) return Wakeup{Wakeup::Kind::kTick, expirations};
    }
    return Wakeup{Wakeup::Kind::kStop};
  }

 private:
  common::UniqueFd ticker_;  // closing it stops the ticker
};

}  // namespace

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

common::Result<std::unique_ptr<WakeupSource>> StartTickerAndStopSignals(int64_t period_seconds) {
  common::Result<common::UniqueFd> ticker = startTicker(period_seconds);
  if (!ticker.ok()) return ticker.status();
  if (common::Status status = receiveStopSignals(ticker->get()); !status.ok()) return status;
  return std::unique_ptr<WakeupSource>(new TickerAndStopSignals(std::move(ticker).value()));
}

common::Status EmitOnEveryWakeup(EventLineWriter& writer, WakeupSource& wakeups,
                                 LoopOptions options) {
  ServiceNotifier nobody;
  ServiceNotifier& notifier = options.notifier != nullptr ? *options.notifier : nobody;
  ReadinessReports reports(notifier, options.watchdog_usec, options.file);
  if (common::Status status = writer.emitEvent(); !status.ok()) return status;
  reports.AfterLine();
  while (true) {
    common::Result<Wakeup> wakeup = wakeups.Wait();
    if (!wakeup.ok()) return wakeup.status();
    if (wakeup->kind == Wakeup::Kind::kStop) break;
    // However many periods the tick covers, it gets one emission: a slow
    // output costs at most one catch-up line, not a burst.
    if (common::Status status = writer.emitEvent(); !status.ok()) return status;
    reports.AfterLine();
    notifier.Alive();
  }
  if (options.at_stop) options.at_stop();
  return writer.emitEvent();  // the final event
}

}  // namespace emit
