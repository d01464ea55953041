// A byte sink that records what it is given and can be told to fail, for
// tests of the loggers and the fan-out. Safe from several threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"

namespace test_support {

class RecordingWriter : public common::Writer {
 public:
  common::WriteResult Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    size_t accepted = accept_limit_ ? std::min(*accept_limit_, bytes.size()) : bytes.size();
    if (!failure_.ok()) accepted = accept_limit_ ? accepted : 0;
    writes_.emplace_back(bytes.substr(0, accepted));
    return {accepted, failure_};
  }

  // From now on every write reports this error (and accepts no bytes unless
  // AcceptAtMost says otherwise).
  void FailWith(common::Status failure) {
    std::lock_guard lock(mu_);
    failure_ = std::move(failure);
  }
  // From now on every write accepts at most n bytes.
  void AcceptAtMost(size_t n) {
    std::lock_guard lock(mu_);
    accept_limit_ = n;
  }

  // Each write's accepted bytes, in order.
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // All accepted bytes joined.
  std::string text() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  common::Status failure_;
  std::optional<size_t> accept_limit_;
};

}  // namespace test_support
