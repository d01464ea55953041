// The liveness check of a running daemon, made from outside it: has the
// output file been written within three periods? The daemon writes a line at
// least once a period, so a file older than that belongs to a daemon that has
// stopped emitting (a hung start, a frozen process, an output that takes no
// more lines). The period and the file are read from the daemon's own
// configuration file with the daemon's own reader and integer conversion, so
// every spelling the daemon accepts is judged alike.
#pragma once

#include <cstdint>
#include <string>

#include "common/clock.h"
#include "common/status.h"
#include "config/config.h"

namespace probe {

// A line may be up to this many periods old; the daemon's own watchdog
// under systemd allows the same.
inline constexpr int64_t kPeriodsAllowed = 3;

struct Freshness {
  std::string path;  // Output.Path
  int64_t period_seconds = 0;
  int64_t age_seconds = 0;  // since the file's last change; negative when in the future
  bool fresh = false;       // age_seconds <= kPeriodsAllowed * period_seconds
};

// The output file and period of the configuration, and the file's age by
// `clock`. Errors: the configuration's missing-value and period messages,
// "Output.Path is empty: ...", or the file's "lstat <path>: <reason>" and
// "<path> is not a regular file".
common::Result<Freshness> CheckOutputFreshness(const config::ParsedConfig& config,
                                               common::Clock& clock);

// One line for the probe's caller, e.g. "/var/log/hb/events.log was last
// written 12 s ago (allowed: 180 s, 3 periods of 60 s)".
std::string Describe(const Freshness& freshness);

}  // namespace probe
