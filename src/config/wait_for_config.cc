#include "config/wait_for_config.h"

#include <time.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "common/fail.h"
#include "common/strings.h"

namespace config {

int64_t WallClockMicros() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void SleepFiveSeconds() { std::this_thread::sleep_for(std::chrono::seconds(5)); }

ParsedConfig WaitForConfig(const WaitOptions& options) {
  std::mt19937_64 random(static_cast<uint64_t>(options.start_micros));
  std::uniform_int_distribution<int64_t> jitter(0, 1000000);
  int64_t next_notice = options.start_micros;
  int64_t backoff = 1000000;
  while (true) {
    common::Result<ParsedConfig> parsed = options.read(options.config_file);
    if (parsed.ok()) return std::move(parsed).value();
    if (options.fail_on_config_error) {
      common::fail("File %s not found", options.config_file.c_str());
    }
    if (next_notice < options.now_micros()) {
      int64_t base = options.now_micros();
      std::string notice =
          common::StringPrintf("File %s not found, will keep retrying...\n", options.config_file.c_str());
      ssize_t ignored = write(options.notice_fd, notice.data(), notice.size());
      (void)ignored;
      next_notice = base + backoff + jitter(random);
      backoff *= 2;
    }
    options.sleep_between_attempts();
  }
}

}  // namespace config
