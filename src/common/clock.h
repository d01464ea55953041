// The daemon's one time seam: the wall clock, a monotonic clock for
// intervals and deadlines, and sleeping. Production code takes a Clock*
// through its options struct, defaulting to Clock::Real(); tests pass a fake
// and run in their own time.
#pragma once

#include <cstdint>

namespace common {

class Clock {
 public:
  virtual ~Clock() = default;

  // Microseconds since the Unix epoch (CLOCK_REALTIME).
  virtual int64_t NowMicros() = 0;
  // Microseconds on a clock that never jumps (CLOCK_MONOTONIC).
  virtual int64_t MonotonicMicros() = 0;
  virtual void SleepMicros(int64_t micros) = 0;

  // The system's clocks. Lives for the whole process; safe from any thread.
  static Clock& Real();
};

}  // namespace common
