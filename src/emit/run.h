// The emission's start-up side: read the period, have the event assembled
// and encoded, then hand over to the emitter process (handover.h), which
// writes a stamped copy of the event at once, on every tick, and once more
// after SIGINT or SIGTERM. When the emitter cannot be started, this process
// runs the same steady state itself (steady_state.h).
#pragma once

#include <cstdint>

#include "common/status.h"
#include "config/config.h"
#include "event/event_line.h"
#include "output/rotating_file.h"
#include "pb/meteringevents.pb.h"

namespace emit {

// Does not return when the emitter is started: this process becomes the
// emitter. Otherwise (the emitter could not be started) returns after a
// signal has been received and the final event written. Any failure ends
// the process through fail. `output` is what the heartbeat
// output was set up with (initHeartbeatLogger's result), handed on to the
// steady state; `argv` is the daemon's own argument vector (null-terminated),
// which the emitter is started with unchanged.
void run(const config::ParsedConfig& config, const output::RotatingFile::Options& output,
         char* const argv[]);

// Writes one copy of the event, stamped with the current time and a fresh
// random id, as one line through heartbeatLogger (as initHeartbeatLogger set
// it up); a failure ends the process through fail.
void emitEvent(const meteringevents::MeteringEvent& event);

// The period in seconds from Output.period, checked to give a positive ticker
// interval whose nanoseconds fit in 64 bits. Errors carry the message the
// daemon ends with.
common::Result<int64_t> ReadPeriod(const config::ParsedConfig& config);

// The event encoded for the emission loop. Errors carry the message the
// daemon ends with: "Unable to marshall metering event: ...".
common::Result<event::EventLine> EncodeForEmission(const meteringevents::MeteringEvent& event);

}  // namespace emit
