// The emission's start-up side: have the event assembled and encoded, then hand over to the emitter
// process (handover.h), which writes a stamped copy of the event at once, on every tick, and once
// more after SIGINT or SIGTERM. When the emitter cannot be started, this process runs the same
// steady state itself (steady_state.h).
#pragma once

#include <cstdint>

#include "common/status.h"
#include "emit/steady_state.h"
#include "event/event_line.h"
#include "event/event_settings.h"
#include "pb/meteringevents.pb.h"

namespace emit {

// Does not return when the emitter is started: this process becomes the
// emitter. Otherwise (the emitter could not be started) returns after a
// signal has been received and the final event written. Any failure ends
// the process through fail. `settings` (from the Output section) are handed
// on to the steady state, `event` is what the event is assembled from;
// `argv` is the daemon's own argument vector (null-terminated), which the
// emitter is started with unchanged.
void run(const SteadyStateSettings& settings, const event::EventSettings& event,
         char* const argv[]);

// The event encoded for the emission loop. Errors carry the message the
// daemon ends with: "Unable to marshall metering event: ...".
common::Result<event::EventLine> EncodeForEmission(const meteringevents::MeteringEvent& event);

}  // namespace emit
