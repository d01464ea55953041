#include "common/clock.h"

#include <time.h>

#include <cerrno>

namespace common {
namespace {

int64_t ReadMicros(clockid_t id) {
  timespec now{};
  clock_gettime(id, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

class RealClock : public Clock {
 public:
  int64_t NowMicros() override { return ReadMicros(CLOCK_REALTIME); }
  int64_t MonotonicMicros() override { return ReadMicros(CLOCK_MONOTONIC); }
  void SleepMicros(int64_t micros) override {
    if (micros <= 0) return;
    timespec left{static_cast<time_t>(micros / 1'000'000),
                  static_cast<long>(micros % 1'000'000) * 1000};
    // A signal handler may interrupt the sleep; finish the rest of it.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

Clock& Clock::Real() {
  static RealClock* const clock = new RealClock;  // never destroyed: used until exit
  return *clock;
}

}  // namespace common
