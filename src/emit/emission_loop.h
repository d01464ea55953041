// The daemon's steady state: write a stamped copy of the encoded event at
// once, on every tick of a monotonic ticker, and once more after SIGINT or
// SIGTERM. Runs on the emitting thread; a stop signal's handler only records
// the request and expires the ticker, which the loop blocks on.
//
// The loop's logic (EmitOnEveryWakeup) is apart from its wiring: the wake-ups
// (ticker and stop signals), the clock, the random source and the logger
// come in through seams, so that tests drive it in their own time. Needs no
// protobuf or HTTP library: the emitter process runs it.
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "common/status.h"
#include "emit/event_line_writer.h"
#include "emit/service_notify.h"
#include "output/heartbeat_logger.h"

namespace emit {

// The longest period whose nanoseconds fit in 64 bits.
inline constexpr int64_t kMaxPeriodSeconds = INT64_MAX / 1000000000;

// What ends one wait of the loop.
struct Wakeup {
  enum class Kind { kTick, kStop };
  Kind kind = Kind::kTick;
  // For a tick: how many periods have passed since the last one was taken
  // (more than one when emissions fell behind).
  uint64_t ticks = 1;
};

// SIGINT and SIGTERM: the signals that ask the loop to stop.
sigset_t StopSignals();

// The loop's source of ticks and stop requests.
class WakeupSource {
 public:
  virtual ~WakeupSource() = default;
  // Waits without a time limit for a tick or a stop request and takes it.
  virtual common::Result<Wakeup> Wait() = 0;
};

// The production source: a ticker on the monotonic clock whose ticks fall on
// whole multiples of the period after now, and SIGINT and SIGTERM, which from
// here on no longer end the process. Both signals are unblocked once their
// handler is in place, so a request that arrived while they were blocked (as
// the start-up process blocks them before handing over to the emitter) is
// taken then. One source per process. Errors read "Unable to start the
// ticker: ..." or "Unable to receive SIGINT and SIGTERM: ...".
common::Result<std::unique_ptr<WakeupSource>> StartTickerAndStopSignals(int64_t period_seconds);

struct LoopOptions {
  // The service manager, told "ready" (with the watchdog limit) after the
  // first event the output file took, the file's state when it changes
  // (ReadinessReports), and "alive" after each tick's event. Null: nobody.
  ServiceNotifier* notifier = nullptr;
  int64_t watchdog_usec = 0;
  // Runs once a stop request is taken, before the final event. Empty:
  // nothing.
  std::function<void()> at_stop;
  // The output file's record of its writes; null: ready after the first
  // event, wherever it went.
  const output::FileWriteRecord* file = nullptr;
};

// The loop: one emission at once, one per tick however many periods it
// covers, and after a stop request one final emission. Returns the first
// error of an emission or a wait. A failed readiness report is logged as a
// warning and the loop goes on; a failed liveness or status report is left
// to the manager's watchdog or the next report.
common::Status EmitOnEveryWakeup(EventLineWriter& writer, WakeupSource& wakeups,
                                 LoopOptions options = {});

}  // namespace emit
