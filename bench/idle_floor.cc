// The footprint floor for the daemon's benchmark: a process that has loaded
// and initialised libcurl and libprotobuf, and then only sleeps. With
// --tick it wakes once a second on a monotonic timer, as the emission loop
// does, and does nothing else: the CPU cost of the wake-up alone.
#include <curl/curl.h>
#include <google/protobuf/stubs/common.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

int main(int argc, char** argv) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (argc < 2 || std::strcmp(argv[1], "--tick") != 0) {
    while (true) pause();
  }
  int ticker = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  itimerspec spec{};
  spec.it_interval.tv_sec = 1;
  spec.it_value.tv_sec = 1;
  timerfd_settime(ticker, 0, &spec, nullptr);
  while (true) {
    pollfd fd = {ticker, POLLIN, 0};
    poll(&fd, 1, -1);
    uint64_t expirations;
    if (read(ticker, &expirations, sizeof expirations) < 0) return 1;
  }
}
