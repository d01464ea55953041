#include "emit/emission_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <deque>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "emit/event_line_writer.h"
#include "emit/run.h"
#include "event/example_events.h"
#include "event/json_encoder.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_writer.h"
#include "tests/support/temp_dir.h"

namespace emit {
namespace {

using meteringevents::MeteringEvent;

constexpr int64_t kStartMicros = 1'718'000'000'123'456;
constexpr int64_t kPeriodMicros = 60'000'000;

// Bytes 0, 1, 2, ... : every id differs, no system call.
class CountingRandom : public RandomSource {
 public:
  common::Status Fill(unsigned char* bytes, size_t size) override {
    for (size_t i = 0; i < size; ++i) bytes[i] = next_++;
    return common::Status();
  }

 private:
  unsigned char next_ = 0;
};

class FailingRandom : public RandomSource {
 public:
  common::Status Fill(unsigned char*, size_t) override {
    return common::Status::Error("getrandom: no entropy");
  }
};

// Plays a script of wake-ups; each step first moves the fake clock on. An
// exhausted script is an error, so a loop that fails to stop ends the test.
class ScriptedWakeups : public WakeupSource {
 public:
  struct Step {
    int64_t advance_micros;
    Wakeup wakeup;
  };
  ScriptedWakeups(test_support::FakeClock* clock, std::vector<Step> steps)
      : clock_(clock), steps_(steps.begin(), steps.end()) {}

  common::Result<Wakeup> Wait() override {
    if (steps_.empty()) return common::Status::Error("script exhausted");
    Step step = steps_.front();
    steps_.pop_front();
    clock_->Advance(step.advance_micros);
    return step.wakeup;
  }

 private:
  test_support::FakeClock* clock_;
  std::deque<Step> steps_;
};

// A logger in the heartbeat line format over a recording writer.
struct RecordingLogger {
  RecordingLogger() {
    logger.SetFormatter(std::make_unique<common::LogFormatter>());
    auto recording = std::make_unique<test_support::RecordingWriter>();
    writer = recording.get();
    logger.SetOutput(std::move(recording));
  }
  common::Logger logger;
  test_support::RecordingWriter* writer;
};

const Wakeup kTick{Wakeup::Kind::kTick, 1};
const Wakeup kStop{Wakeup::Kind::kStop};

TEST(EmitOnEveryWakeupTest, OneLineAtOnceOnePerTickAndAFinalOne) {
  struct Case {
    const char* name;
    std::vector<ScriptedWakeups::Step> script;
    // Milliseconds after the start of each line's timestamp.
    std::vector<int64_t> line_offsets_ms;
  } cases[] = {
      {"stop", {{5'000, kStop}}, {0, 5}},
      {"tick, tick, stop",
       {{kPeriodMicros, kTick}, {kPeriodMicros, kTick}, {1'500, kStop}},
       {0, 60'000, 120'000, 120'001}},
      // Three periods passed while an emission was slow: one catch-up line.
      {"missed ticks, stop",
       {{3 * kPeriodMicros, Wakeup{Wakeup::Kind::kTick, 3}}, {0, kStop}},
       {0, 180'000, 180'000}},
  };
  const MeteringEvent event = event::V1Event();
  const std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::FakeClock clock(kStartMicros);
    CountingRandom random;
    RecordingLogger output;
    ScriptedWakeups wakeups(&clock, c.script);
    EventLineWriter writer(event::EventLine::Create(event).value(), output.logger,
                           {.clock = &clock, .random = &random});

    ASSERT_TRUE(EmitOnEveryWakeup(writer, wakeups).ok());

    std::vector<std::string> lines = output.writer->writes();
    ASSERT_EQ(lines.size(), c.line_offsets_ms.size());
    std::set<std::string> ids;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string id = lines[i].substr(7, 36);  // after {"id":"
      EXPECT_TRUE(std::regex_match(id, uuid4)) << id;
      ids.insert(id);
      MeteringEvent stamped = event;
      stamped.set_id(id);
      stamped.set_timestamp(kStartMicros / 1000 + c.line_offsets_ms[i]);
      EXPECT_EQ(lines[i], event::EncodeJson(stamped).value() + "\n");
    }
    EXPECT_EQ(ids.size(), lines.size());
  }
}

TEST(EmitOnEveryWakeupTest, AtStopRunsOnceBeforeTheFinalLine) {
  test_support::FakeClock clock(kStartMicros);
  CountingRandom random;
  RecordingLogger output;
  ScriptedWakeups wakeups(&clock, {{kPeriodMicros, kTick}, {0, kStop}});
  EventLineWriter writer(event::EventLine::Create(event::V1Event()).value(), output.logger,
                         {.clock = &clock, .random = &random});
  std::vector<size_t> lines_before_stop;
  LoopOptions options;
  options.at_stop = [&] { lines_before_stop.push_back(output.writer->writes().size()); };

  ASSERT_TRUE(EmitOnEveryWakeup(writer, wakeups, options).ok());

  EXPECT_EQ(lines_before_stop, std::vector<size_t>{2});
  EXPECT_EQ(output.writer->writes().size(), 3u);
}

// Under a service manager: "ready" with the watchdog limit after the first
// line, "alive" after each tick's line, nothing for the final line.
TEST(EmitOnEveryWakeupTest, ToldReadyOnceThenAliveAfterEachTick) {
  test_support::TempDir dir;
  const std::string path = dir.Path("notify");
  common::UniqueFd manager(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(manager.valid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(manager.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  common::Result<ServiceNotifier> notifier = ServiceNotifier::ForSocket(path);
  ASSERT_TRUE(notifier.ok()) << notifier.status().message();

  test_support::FakeClock clock(kStartMicros);
  CountingRandom random;
  RecordingLogger output;
  ScriptedWakeups wakeups(&clock, {{kPeriodMicros, kTick}, {kPeriodMicros, kTick}, {0, kStop}});
  EventLineWriter writer(event::EventLine::Create(event::V1Event()).value(), output.logger,
                         {.clock = &clock, .random = &random});
  LoopOptions options;
  options.notifier = &*notifier;
  options.watchdog_usec = 190'000'000;
  ASSERT_TRUE(EmitOnEveryWakeup(writer, wakeups, options).ok());

  EXPECT_EQ(output.writer->writes().size(), 4u);
  std::vector<std::string> reports;
  char datagram[512];
  for (ssize_t n; (n = recv(manager.get(), datagram, sizeof datagram, MSG_DONTWAIT)) >= 0;) {
    reports.emplace_back(datagram, static_cast<size_t>(n));
  }
  EXPECT_EQ(reports, (std::vector<std::string>{"READY=1\nWATCHDOG_USEC=190000000", "WATCHDOG=1",
                                               "WATCHDOG=1"}));
}

TEST(EmitOnEveryWakeupTest, StopsAtTheFirstError) {
  test_support::FakeClock clock(kStartMicros);
  CountingRandom random;
  RecordingLogger output;
  ScriptedWakeups wakeups(&clock, {{kPeriodMicros, kTick}});  // then exhausted
  EventLineWriter writer(event::EventLine::Create(event::V1Event()).value(), output.logger,
                         {.clock = &clock, .random = &random});
  EXPECT_EQ(EmitOnEveryWakeup(writer, wakeups).message(), "script exhausted");
  EXPECT_EQ(output.writer->writes().size(), 2u);
}

TEST(EventLineWriterTest, ErrorsCarryTheDaemonsMessagesAndWriteNoLine) {
  MeteringEvent bad = event::V3Event();
  bad.set_serviceversion("1.0\xc0\xaf");  // an overlong '/'
  EXPECT_EQ(EncodeForEmission(bad).status().message(),
            "Unable to marshall metering event: proto:\u00a0field "
            "meteringevents.MeteringEvent.serviceVersion contains invalid UTF-8");

  test_support::FakeClock clock(kStartMicros);
  FailingRandom failing;
  RecordingLogger output;
  EventLineWriter writer(EncodeForEmission(event::V1Event()).value(), output.logger,
                         {.clock = &clock, .random = &failing});
  EXPECT_EQ(writer.emitEvent().message(), "Unable to generate an event id: getrandom: no entropy");
  EXPECT_TRUE(output.writer->writes().empty());
}

TEST(EventIdTest, Version4UuidText) {
  struct Case {
    unsigned char bytes[16];
    const char* text;
  } cases[] = {
      {{0}, "00000000-0000-4000-8000-000000000000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {{0x0b, 0x6f, 0x2c, 0x4e, 0x8d, 0x1a, 0x4f, 0x3b, 0x9e, 0x57, 0x2a, 0x4c, 0x6d, 0x8e, 0x0f,
        0x13},
       "0b6f2c4e-8d1a-4f3b-9e57-2a4c6d8e0f13"},
  };
  for (const Case& c : cases) {
    char text[event::EventLine::kIdLength];
    FormatUuid4(c.bytes, text);
    EXPECT_EQ(std::string(text, sizeof text), c.text);
  }
}

// Ids drawn across several blocks of the kernel's random bytes all differ.
TEST(EventIdTest, BlockRandomGivesFreshBytesAcrossBlocks) {
  BlockRandom random;
  std::set<std::string> seen;
  const size_t count = 3 * BlockRandom::kBlockSize / 16 + 5;
  for (size_t i = 0; i < count; ++i) {
    unsigned char bytes[16];
    ASSERT_TRUE(random.Fill(bytes, sizeof bytes).ok());
    seen.emplace(reinterpret_cast<char*>(bytes), sizeof bytes);
  }
  EXPECT_EQ(seen.size(), count);
}

// The emission's start-up side encodes the event once; an event that does
// not encode gives the message the daemon ends with, and no line.
TEST(EncodeForEmissionTest, AnEventThatDoesNotEncodeGivesTheMessage) {
  MeteringEvent bad = event::V1Event();
  bad.set_workloadcrn("\xff");
  EXPECT_EQ(EncodeForEmission(bad).status().message(),
            "Unable to marshall metering event: proto:\u00a0field "
            "meteringevents.MeteringEvent.workloadCrn contains invalid UTF-8");
}

}  // namespace
}  // namespace emit
