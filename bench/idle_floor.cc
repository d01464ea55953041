// The footprint floors for the daemon's benchmarks: a process that has
// loaded its libraries and then only sleeps. Built twice: emitter_floor has
// the C++ runtime alone, as the daemon's emitter (its steady state) has;
// idle_floor (IDLE_FLOOR_DISCOVERY_LIBRARIES) has also loaded and
// initialised libcurl and libprotobuf, as the daemon's start-up has. With --tick it wakes once a
// second on a monotonic timer, as the emission loop does, and does nothing else: the CPU cost of
// the wake-up alone. With --write-tick FILE LINE_BYTES it also writes a line of that length to
// standard output and to FILE on every tick, exactly as write_ticker does: the least the daemon's
// output costs with those libraries mapped.
#ifdef IDLE_FLOOR_DISCOVERY_LIBRARIES
#include <curl/curl.h>
#include <google/protobuf/stubs/common.h>
#endif
#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
#ifdef IDLE_FLOOR_DISCOVERY_LIBRARIES
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  curl_global_init(CURL_GLOBAL_DEFAULT);
#endif
  const bool tick = argc >= 2 && std::strcmp(argv[1], "--tick") == 0;
  const bool write_tick = argc >= 4 && std::strcmp(argv[1], "--write-tick") == 0;
  if (!tick && !write_tick) {
    while (true) pause();
  }
  int file = -1;
  std::string line;
  if (write_tick) {
    file = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    long bytes = std::atol(argv[3]);
    if (file < 0 || bytes < 1) return 2;
    line.assign(static_cast<size_t>(bytes) - 1, 'x');
    line += '\n';
  }
  int ticker = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  itimerspec spec{};
  spec.it_interval.tv_sec = 1;
  spec.it_value.tv_sec = 1;
  timerfd_settime(ticker, 0, &spec, nullptr);
  while (true) {
    uint64_t expirations;
    if (read(ticker, &expirations, sizeof expirations) < 0) return 1;
    if (write_tick) {
      if (write(STDOUT_FILENO, line.data(), line.size()) < 0) return 1;
      if (write(file, line.data(), line.size()) < 0) return 1;
    }
  }
}
