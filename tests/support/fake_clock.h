// A clock that moves only when told: sleeping advances it at once and is
// recorded, so time-driven code runs in microseconds of test time.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "common/clock.h"

namespace test_support {

class FakeClock : public common::Clock {
 public:
  explicit FakeClock(int64_t now_micros = 1'700'000'000'000'000,
                     int64_t monotonic_micros = 1'000'000)
      : now_(now_micros), monotonic_(monotonic_micros) {}

  int64_t NowMicros() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  int64_t MonotonicMicros() override {
    std::lock_guard lock(mu_);
    return monotonic_;
  }
  void SleepMicros(int64_t micros) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(micros);
    if (micros > 0) now_ += micros, monotonic_ += micros;
  }

  // Moves both clocks forward.
  void Advance(int64_t micros) {
    std::lock_guard lock(mu_);
    now_ += micros;
    monotonic_ += micros;
  }
  // Sets the wall clock only (as a clock step would).
  void SetNowMicros(int64_t micros) {
    std::lock_guard lock(mu_);
    now_ = micros;
  }
  std::vector<int64_t> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  int64_t now_;
  int64_t monotonic_;
  std::vector<int64_t> sleeps_;
};

}  // namespace test_support
