#include "config/wait_for_config.h"

#include <random>

#include "common/fail.h"
#include "common/strings.h"

namespace config {

common::Result<ParsedConfig> WaitForConfig(const WaitOptions& options) {
  const int64_t start = options.clock->NowMicros();
  std::mt19937_64 random(static_cast<uint64_t>(start));
  std::uniform_int_distribution<int64_t> jitter(0, 1'000'000);
  int64_t next_notice = start;
  int64_t backoff = 1'000'000;
  std::string last_reason;
  while (true) {
    common::Result<ParsedConfig> parsed = options.read(options.config_file);
    if (parsed.ok()) return parsed;
    if (parsed.status().message() != last_reason) {
      last_reason = parsed.status().message();
      options.log->Logf(
          options.fail_on_config_error ? common::Level::kError : common::Level::kWarning,
          "Unable to read the configuration file: %s", last_reason.c_str());
    }
    if (options.fail_on_config_error) {
      return common::Status::Error(
          common::StringPrintf("File %s not found", options.config_file.c_str()));
    }
    if (next_notice < options.clock->NowMicros()) {
      const int64_t base = options.clock->NowMicros();
      const std::string notice = common::StringPrintf("File %s not found, will keep retrying...\n",
                                                      options.config_file.c_str());
      // Written directly, not through a logger; a failed write changes nothing.
      ssize_t ignored = write(options.notice_fd, notice.data(), notice.size());
      (void)ignored;
      next_notice = base + backoff + jitter(random);
      backoff *= 2;
    }
    options.clock->SleepMicros(options.retry_interval_micros);
  }
}

ParsedConfig WaitForConfigOrFail(const WaitOptions& options) {
  common::Result<ParsedConfig> config = WaitForConfig(options);
  if (!config.ok()) common::fail("%s", config.status().message().c_str());
  return std::move(config).value();
}

}  // namespace config
