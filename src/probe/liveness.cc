#include "probe/liveness.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/strings.h"
#include "emit/emission_loop.h"

namespace probe {
namespace {

constexpr char kOutput[] = "Output";

// Output.period as the daemon reads it, with the daemon's messages. A period
// the daemon refuses never runs, so it is an error here too; any period it
// accepts leaves kPeriodsAllowed periods well inside 64 bits.
common::Result<int64_t> readPeriod(const config::ParsedConfig& config) {
  common::Result<std::string> text = config::RequiredConfig(config, kOutput, "period");
  if (!text.ok()) return text.status();
  common::Result<int64_t> period = config::ParseInteger(*text);
  if (!period.ok()) {
    return common::Status::Error(
        common::StringPrintf("Expected 'Output.period' to be of type int, but got '%s'",
                             period.status().message().c_str()));
  }
  if (*period <= 0 || *period > emit::kMaxPeriodSeconds) {
    return common::Status::Error(common::StringPrintf(
        "Expected 'Output.period' to be a number of seconds from 1 to %lld, but got '%s'",
        static_cast<long long>(emit::kMaxPeriodSeconds), text->c_str()));
  }
  return *period;
}

// Microseconds since the epoch of the file's last change. The daemon never
// writes through a symbolic link at its path, so neither is one followed here.
common::Result<int64_t> lastChangeMicros(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return common::Status::Error(common::SystemError("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return common::Status::Error(path + " is not a regular file");
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
}

}  // namespace

common::Result<Freshness> CheckOutputFreshness(const config::ParsedConfig& config,
                                               common::Clock& clock) {
  Freshness found;
  common::Result<std::string> path = config::RequiredConfig(config, kOutput, "Path");
  if (!path.ok()) return path.status();
  if (path->empty()) {
    // The daemon then names its file after the name it was started under,
    // which only it knows.
    return common::Status::Error(
        "Output.Path is empty: the file is named after the daemon's invocation; give Path");
  }
  found.path = std::move(path).value();
  common::Result<int64_t> period = readPeriod(config);
  if (!period.ok()) return period.status();
  found.period_seconds = *period;
  common::Result<int64_t> changed = lastChangeMicros(found.path);
  if (!changed.ok()) return changed.status();
  // Whole seconds, rounded down: a line written 180.9 s ago is 180 s old.
  found.age_seconds = (clock.NowMicros() - *changed) / 1000000;
  found.fresh = found.age_seconds <= kPeriodsAllowed * found.period_seconds;
  return found;
}

std::string Describe(const Freshness& freshness) {
  return common::StringPrintf(
      "%s was last written %lld s ago (allowed: %lld s, %lld periods of %lld s)%s",
      freshness.path.c_str(), static_cast<long long>(freshness.age_seconds),
      static_cast<long long>(kPeriodsAllowed * freshness.period_seconds),
      static_cast<long long>(kPeriodsAllowed), static_cast<long long>(freshness.period_seconds),
      freshness.fresh ? "" : ": the daemon has stopped writing events");
}

}  // namespace probe
