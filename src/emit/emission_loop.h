// The daemon's steady state: read the period, have the event assembled once,
// then write a stamped copy of it at once, on every tick of a monotonic
// ticker, and once more after SIGINT or SIGTERM. Runs on the start-up thread;
// a signal's handler only writes a byte to a pipe that the loop waits on.
#pragma once

#include <cstdint>

#include "common/status.h"
#include "config/config.h"
#include "pb/meteringevents.pb.h"

namespace emit {

// Returns after a signal has been received and the final event written.
void run(const config::ParsedConfig& config);

// Writes one copy of the event, stamped with the current time and a fresh
// random id, as one line through the heartbeat logger.
void emitEvent(const meteringevents::MeteringEvent& event);

// The period in seconds, checked to give a positive ticker interval whose
// nanoseconds fit in 64 bits; failures end the process through fail.
int64_t ReadPeriod(const config::ParsedConfig& config);

// A version-4 UUID from the kernel's secure random source.
common::Result<std::string> NewEventId();

}  // namespace emit
