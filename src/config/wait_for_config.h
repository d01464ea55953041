// Start-up's wait for the configuration file: one attempt every 5 seconds
// until the file reads and parses, with a retry notice on standard output
// whose gaps grow (back-off doubling from 1 s plus up to 1 s of jitter), or
// an immediate fail when the fail-fast switch is set. Runs on the start-up
// thread; the clock, the sleep and the reader are injectable for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "config/config.h"

namespace config {

int64_t WallClockMicros();

// The production pause between attempts: 5 seconds.
void SleepFiveSeconds();

struct WaitOptions {
  std::string config_file;
  // Set by --fail-on-config-error: the first failed attempt ends the process.
  bool fail_on_config_error = false;
  // The start-up time in microseconds since the epoch: the jitter's seed and
  // the first next-notice time.
  int64_t start_micros = 0;
  std::function<int64_t()> now_micros = WallClockMicros;
  std::function<void()> sleep_between_attempts = SleepFiveSeconds;
  std::function<common::Result<ParsedConfig>(const std::string&)> read = ParseIniFile;
  int notice_fd = 1;
};

// Returns the parsed file; never returns on a fail-fast failure.
ParsedConfig WaitForConfig(const WaitOptions& options);

}  // namespace config
