// Start-up's wait for the configuration file: one attempt every 5 seconds
// until the file reads and parses, with a retry notice on standard output
// whose gaps grow (back-off doubling from 1 s plus up to 1 s of jitter), or
// an immediate failure when the fail-fast switch is set. Runs on the start-up
// thread; the clock, the reader and the notice stream are injectable for tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/clock.h"
#include "common/logger.h"
#include "config/config.h"

namespace config {

struct WaitOptions {
  std::string config_file;
  // Set by --fail-on-config-error: the first failed attempt ends the wait.
  bool fail_on_config_error = false;
  // Read at the start (the jitter's seed and the first next-notice time) and
  // after each failed attempt; slept on between attempts.
  common::Clock* clock = &common::Clock::Real();
  int64_t retry_interval_micros = 5'000'000;
  std::function<common::Result<ParsedConfig>(const std::string&)> read = ParseIniFile;
  int notice_fd = STDOUT_FILENO;
  // Where the reason of a failed attempt is told.
  common::Logger* log = &common::LOG();
};

// The parsed file, once an attempt succeeds. With fail_on_config_error the
// first failed attempt gives the error "File <config_file> not found". The
// reason of a failed attempt ("Unable to read the configuration file: open
// /etc/hb.ini: permission denied") goes to the log when it differs from the
// last one told, so a wait says why once and not every 5 seconds: as an
// error before a fail-fast failure, as a warning while waiting.
common::Result<ParsedConfig> WaitForConfig(const WaitOptions& options);

// Start-up's wait: WaitForConfig's file, or the end of the process through
// fail with its error.
ParsedConfig WaitForConfigOrFail(const WaitOptions& options);

}  // namespace config
