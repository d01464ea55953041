// The daemon's steady state, one entry for both ways it is reached: the
// emitter runs it with the handed record, and the start-up process runs it
// itself when the emitter cannot be started. It sets up its own heartbeat
// output from the settings and hands that output explicitly to the loop, so
// both ways write the same lines the same way.
#pragma once

#include "common/status.h"
#include "emit/handover_record.h"
#include "event/event_line.h"

namespace emit {

// Points a heartbeat logger of its own at standard output and the rotating
// file, starts the ticker and takes the stop signals, then runs the emission
// loop. Returns after the final event, or with the first failure:
// "Unable to start the ticker: ...", "Unable to receive SIGINT and SIGTERM:
// ...", "Unable to wait for the ticker: ..." or an emission's error.
common::Status EmitUntilStopped(const SteadyStateSettings& settings, event::EventLine line);

}  // namespace emit
