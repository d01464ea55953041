// The configuration file read into the typed settings of the parts that use
// it, once per section: the Output section into the steady state's settings,
// the Event section into the assembly's. Beyond this module and start-up,
// nothing sees the parsed file.
#pragma once

#include <cstdint>

#include "common/status.h"
#include "config/config.h"
#include "emit/steady_state.h"
#include "event/event_settings.h"

namespace settings {

// The Output section, read in the order Path, MaxBytes, BackupCount, period.
// A MaxBytes below one megabyte is rounded up to one with a notice on the
// diagnostic log. Errors carry the message the daemon ends with: a missing
// key's, "Expected Output.MaxBytes to be an integer type: '<conversion
// error>'" (likewise BackupCount), or ReadPeriod's.
common::Result<emit::SteadyStateSettings> ReadOutputSettings(const config::ParsedConfig& config);

// The period in seconds from Output.period, checked to give a positive ticker
// interval whose nanoseconds fit in 64 bits. Errors carry the message the
// daemon ends with.
common::Result<int64_t> ReadPeriod(const config::ParsedConfig& config);

// The Event section's keys; reading them says nothing and never fails.
event::EventSettings ReadEventSettings(const config::ParsedConfig& config);

}  // namespace settings
