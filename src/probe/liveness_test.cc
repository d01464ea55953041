/*
 * Judges real files in a temporary directory by a fake clock's time. One fixture helper parses a
 * configuration naming the output file, the other writes that file with a modification time set
 * back from the clock's now; both share the directory, so a test decides what stands at the path
 * when the check runs. Error messages are mostly compared whole, so a change of wording in the
 * settings or common code shows up here too.
 */
#include "probe/liveness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace probe {
namespace {

constexpr int64_t kSecond = 1000000;

class LivenessTest : public ::testing::Test {
 protected:
  // A configuration naming `events.log` in the test's directory.
  config::ParsedConfig Config(const std::string& period_line) {
    // The period line goes in as it is: an empty one leaves the key out, and a bad value such as
    // "60s" still parses here and fails only in the check.
    common::Result<config::ParsedConfig> parsed =
        config::ParseIni("[Output]\nPath = " + dir_.Path("events.log") + "\n" + period_line + "\n");
    EXPECT_TRUE(parsed.ok());
    return std::move(parsed).value();
  }

  // Writes the output file, last changed `age_seconds` before the clock's now.
  void WriteOutputFile(int64_t age_seconds) {
    test_support::WriteFileOrDie(dir_.Path("events.log"), "{}\n");
    // A negative age puts the change in the future.
    int64_t changed = clock_.NowMicros() - age_seconds * kSecond;
    struct timespec times[2];
    // Microseconds are split into seconds and nanoseconds: 1000000250 gives 1000 s and 250000 ns,
    // which the check turns back into the same number. The clock must be further past the epoch
    // than the age, since a negative remainder would make a tv_nsec that utimensat refuses.
    times[0].tv_sec = times[1].tv_sec = changed / kSecond;
    times[0].tv_nsec = times[1].tv_nsec = (changed % kSecond) * 1000;
    ASSERT_EQ(utimensat(AT_FDCWD, dir_.Path("events.log").c_str(), times, 0), 0);
  }

  test_support::TempDir dir_;
  test_support::FakeClock clock_;
};

TEST_F(LivenessTest, FreshUpToThreePeriodsInclusive) {
  config::ParsedConfig config = Config("period = 300");
  struct Case {
    int64_t age;
    bool fresh;
  };
  // Three periods of 300 s make 900 s, which is still fresh; 901 s is the first stale age. A file
  // 30 s in the future counts as fresh.
  for (Case c : {Case{0, true}, Case{-30, true}, Case{600, true}, Case{900, true}, Case{901, false},
                 Case{86400, false}}) {
    WriteOutputFile(c.age);
    common::Result<Freshness> found = CheckOutputFreshness(config, clock_);
    ASSERT_TRUE(found.ok()) << found.status().message();
    EXPECT_EQ(found->fresh, c.fresh) << c.age;
    EXPECT_EQ(found->age_seconds, c.age);
    EXPECT_EQ(found->period_seconds, 300);
  }
  // Relies on the loop's last case, which left the file 86400 s old.
  EXPECT_EQ(Describe(*CheckOutputFreshness(config, clock_)),
            dir_.Path("events.log") +
                " was last written 86400 s ago (allowed: 900 s, 3 periods of 300 s): the daemon "
                "has stopped writing events");
}

TEST_F(LivenessTest, WhatTheDaemonWouldNotRunWithIsAnError) {
  // The file is fresh, so only the period line can cause the errors below.
  WriteOutputFile(0);
  struct Case {
    std::string period_line;
    std::string error;
  };
  for (const Case& c : {
           Case{"", "Config file value 'period' in section 'Output' not defined"},
           Case{"period = 60s",
                "Expected 'Output.period' to be of type int, but got 'ParseInt: parsing "
                "\"60s\": invalid syntax'"},
           Case{"period = 0",
                "Expected 'Output.period' to be a number of seconds from 1 to 9223372036, but got "
                "'0'"},
           Case{"period = -60",
                "Expected 'Output.period' to be a number of seconds from 1 to 9223372036, but got "
                "'-60'"},
           Case{"period = 9223372037",
                "Expected 'Output.period' to be a number of seconds from 1 to 9223372036, but got "
                "'9223372037'"},
       }) {
    common::Result<Freshness> found = CheckOutputFreshness(Config(c.period_line), clock_);
    ASSERT_FALSE(found.ok()) << c.period_line;
    EXPECT_EQ(found.status().message(), c.error);
  }
}

TEST_F(LivenessTest, OnlyAWrittenRegularFileAtPathCounts) {
  config::ParsedConfig config = Config("period = 60");
  // Has to come before the file is first written.
  common::Result<Freshness> missing = CheckOutputFreshness(config, clock_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(),
            "lstat " + dir_.Path("events.log") + ": no such file or directory");

  // The daemon never writes through a link at Path: a fresh target behind
  // one says nothing about it.
  WriteOutputFile(0);
  // A rename keeps the modification time, so a check that followed the link would find a fresh
  // regular file.
  ASSERT_EQ(rename(dir_.Path("events.log").c_str(), dir_.Path("target.log").c_str()), 0);
  ASSERT_EQ(symlink(dir_.Path("target.log").c_str(), dir_.Path("events.log").c_str()), 0);
  common::Result<Freshness> linked = CheckOutputFreshness(config, clock_);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.status().message(), dir_.Path("events.log") + " is not a regular file");

  common::Result<config::ParsedConfig> unnamed =
      config::ParseIni("[Output]\nPath =\nperiod = 60\n");
  ASSERT_TRUE(unnamed.ok());
  common::Result<Freshness> empty = CheckOutputFreshness(*unnamed, clock_);
  ASSERT_FALSE(empty.ok());
  // rfind from position 0 is a prefix test: it gives 0 only when the message starts with the text.
  EXPECT_EQ(empty.status().message().rfind("Output.Path is empty", 0), 0u);
}

}  // namespace
}  // namespace probe
