#include "probe/liveness.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/strings.h"
#include "settings/settings.h"

namespace probe {
namespace {

constexpr char kOutput[] = "Output";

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
  common::Result<int64_t> period = settings::ReadPeriod(config);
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
