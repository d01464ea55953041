// The daemon's steady state: read the period, have the event assembled once,
// then write a stamped copy of it at once, on every tick of a monotonic
// ticker, and once more after SIGINT or SIGTERM. Runs on the start-up thread;
// a signal's handler only writes a byte to a pipe that the loop waits on.
//
// The loop's logic (RunEmissionLoop) is apart from its wiring: the wake-ups
// (ticker and stop signals), the clock, the random source and the logger
// come in through seams, so that tests drive it in their own time.
#pragma once

#include <cstdint>
#include <memory>

#include "common/status.h"
#include "config/config.h"
#include "emit/event_emitter.h"
#include "pb/meteringevents.pb.h"

namespace emit {

// Returns after a signal has been received and the final event written; any
// failure ends the process through fail.
void run(const config::ParsedConfig& config);

// Writes one copy of the event, stamped with the current time and a fresh
// random id, as one line through the heartbeat logger; a failure ends the
// process through fail.
void emitEvent(const meteringevents::MeteringEvent& event);

// The period in seconds from Output.period, checked to give a positive ticker
// interval whose nanoseconds fit in 64 bits. Errors carry the message the
// daemon ends with.
common::Result<int64_t> ReadPeriod(const config::ParsedConfig& config);

// What ends one wait of the loop.
struct Wakeup {
  enum class Kind { kTick, kStop };
  Kind kind = Kind::kTick;
  // For a tick: how many periods have passed since the last one was taken
  // (more than one when emissions fell behind).
  uint64_t ticks = 1;
};

// The loop's source of ticks and stop requests.
class WakeupSource {
 public:
  virtual ~WakeupSource() = default;
  // Waits without a time limit for a tick or a stop request and takes it.
  virtual common::Result<Wakeup> Wait() = 0;
};

// The production source: a ticker on the monotonic clock whose ticks fall on
// whole multiples of the period after now, and SIGINT and SIGTERM, which from
// here on no longer end the process. Errors read "Unable to start the ticker:
// ..." or "Unable to receive SIGINT and SIGTERM: ...".
common::Result<std::unique_ptr<WakeupSource>> StartTickerAndStopSignals(int64_t period_seconds);

// The loop: one emission at once, one per tick however many periods it
// covers, and after a stop request one final emission. Returns the first
// error of an emission or a wait.
common::Status RunEmissionLoop(EventEmitter& emitter, WakeupSource& wakeups);

}  // namespace emit
