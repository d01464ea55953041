// The daemon's steady state, one entry for both ways it is reached: the
// emitter runs it with the handed record, and the start-up process runs it
// itself when the emitter cannot be started. It sets up the heartbeat output
// (initHeartbeatLogger) from the settings and hands that output explicitly
// to the loop, so both ways write the same lines the same way.
#pragma once

#include <cstdint>

#include "common/status.h"
#include "event/event_line.h"
#include "output/rotating_file.h"

namespace emit {

// What the steady state runs with, besides the encoded event: filled at
// start from the Output section, and in the emitter from the hand-over
// record.
struct SteadyStateSettings {
  int64_t period_seconds = 0;
  // The output file's settings; an empty `path` is resolved by the file
  // itself, in whichever process writes it.
  output::RotatingFile::Options output;
};

// Points heartbeatLogger at standard output and the rotating file, starts
// the ticker and takes the stop signals, then runs the emission loop. Returns after the final
// event, or with the first failure: "Unable to start the ticker: ...", "Unable to receive SIGINT
// and SIGTERM:
// ...", "Unable to wait for the ticker: ..." or an emission's error.
common::Status EmitUntilStopped(const SteadyStateSettings& settings, event::EventLine line);

}  // namespace emit
