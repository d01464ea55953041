// libcurl's one-time set-up must not count against the first exchange's time
// limit. This binary holds one test, so nothing has set libcurl up before it.
#include <gtest/gtest.h>

#include <optional>

#include "common/clock.h"
#include "instancemetadata/curl_handles.h"
#include "instancemetadata/http.h"
#include "tests/support/fake_environment.h"
#include "tests/support/fake_http_server.h"

namespace instancemetadata {
namespace {

// The real clock, noting whether libcurl was set up when an exchange first
// read it to start its time limit.
class WatchingClock : public common::Clock {
 public:
  int64_t NowMicros() override { return common::Clock::Real().NowMicros(); }
  int64_t MonotonicMicros() override {
    if (!set_up_at_first_read_) set_up_at_first_read_ = CurlInitialized();
    return common::Clock::Real().MonotonicMicros();
  }
  void SleepMicros(int64_t micros) override { common::Clock::Real().SleepMicros(micros); }

  std::optional<bool> set_up_at_first_read_;
};

TEST(CurlInitTest, SetUpBeforeTheFirstExchangeStartsItsClock) {
  ASSERT_FALSE(CurlInitialized());
  auto server = test_support::FakeHttpServer::Start([](const test_support::FakeRequest&) {
    return test_support::FakeResponse::Make(200, "OK", "{}");
  });
  ASSERT_TRUE(server.ok()) << server.status().message();
  test_support::FakeEnvironment no_proxy;
  WatchingClock clock;
  ExchangeOptions options;
  options.time_limit = std::chrono::milliseconds(2000);
  options.environment = &no_proxy;
  options.clock = &clock;

  RequestOutcome got =
      attemptLookupProvider({"GET", "http://" + (*server)->host() + "/", {}}, options);

  EXPECT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(clock.set_up_at_first_read_.has_value());
  EXPECT_TRUE(*clock.set_up_at_first_read_);
}

}  // namespace
}  // namespace instancemetadata
