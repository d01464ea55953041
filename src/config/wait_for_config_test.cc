#include "config/wait_for_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/recording_writer.h"

namespace config {
namespace {

constexpr int64_t kAttemptMicros = 2000;  // each attempt's own time

// Runs the wait in test time: each attempt takes 2 ms of the fake clock, and
// the loop's sleeps advance it. Notices go to a pipe.
class WaitLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(notice_pipe_, O_NONBLOCK | O_CLOEXEC), 0);
    auto lines = std::make_unique<test_support::RecordingWriter>();
    log_lines_ = lines.get();
    log_.SetOutput(std::move(lines));
    log_.SetFormatter(std::make_unique<common::LogFormatter>());
  }
  void TearDown() override {
    close(notice_pipe_[0]);
    close(notice_pipe_[1]);
  }

  WaitOptions Options(int succeed_on_attempt) {
    WaitOptions options;
    options.config_file = "/etc/hb.ini";
    options.clock = &clock_;
    options.read = [this, succeed_on_attempt](const std::string&) -> common::Result<ParsedConfig> {
      // A notice that appeared since the last attempt belongs to it.
      std::string notices = Notices();
      if (!notices.empty()) noticed_.push_back(attempts_);
      notice_text_ += notices;
      clock_.Advance(kAttemptMicros);
      if (++attempts_ == succeed_on_attempt) return ParseIni("[Output]\nPath = /x\n");
      if (attempts_ <= static_cast<int>(reasons_.size())) {
        return common::Status::Error(reasons_[attempts_ - 1]);
      }
      return common::Status::Error("missing");
    };
    options.notice_fd = notice_pipe_[1];
    options.log = &log_;
    return options;
  }

  std::string Logged() { return log_lines_->text(); }

  std::string Notices() {
    std::string text(65536, '\0');
    ssize_t n = read(notice_pipe_[0], text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
  }

  common::Logger log_;
  test_support::RecordingWriter* log_lines_ = nullptr;
  std::vector<std::string> reasons_;  // the first attempts' errors; later ones "missing"

  test_support::FakeClock clock_;
  int attempts_ = 0;
  std::vector<int> noticed_;  // the attempts that printed a notice
  std::string notice_text_;   // what they printed
  int notice_pipe_[2];
};

TEST_F(WaitLoopTest, NoticesFollowTheBackOffSchedule) {
  common::Result<ParsedConfig> config = WaitForConfig(Options(40));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->Lookup("Output", "Path"), "/x");
  EXPECT_EQ(attempts_, 40);
  EXPECT_EQ(noticed_, (std::vector<int>{1, 2, 3, 4, 6, 10, 17, 30}));
  EXPECT_EQ(clock_.sleeps(), std::vector<int64_t>(39, 5'000'000));
}

TEST_F(WaitLoopTest, NoticeTextGoesToTheNoticeStream) {
  ASSERT_TRUE(WaitForConfig(Options(3)).ok());
  EXPECT_EQ(notice_text_ + Notices(),
            "File /etc/hb.ini not found, will keep retrying...\n"
            "File /etc/hb.ini not found, will keep retrying...\n");
}

TEST_F(WaitLoopTest, SucceedsAtOnceWithoutNoticeOrSleep) {
  ASSERT_TRUE(WaitForConfig(Options(1)).ok());
  EXPECT_EQ(attempts_, 1);
  EXPECT_EQ(notice_text_ + Notices(), "");
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(WaitLoopTest, FailFastGivesTheNotFoundErrorAfterOneAttempt) {
  WaitOptions options = Options(2);
  options.fail_on_config_error = true;
  common::Result<ParsedConfig> config = WaitForConfig(options);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.status().message(), "File /etc/hb.ini not found");
  EXPECT_EQ(attempts_, 1);
  EXPECT_EQ(notice_text_ + Notices(), "");
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(WaitLoopTest, TellsEachNewReasonOnceAsAWarning) {
  reasons_ = {"open /etc/hb.ini: no such file or directory",
              "open /etc/hb.ini: no such file or directory", "open /etc/hb.ini: permission denied",
              "open /etc/hb.ini: permission denied"};
  ASSERT_TRUE(WaitForConfig(Options(6)).ok());
  EXPECT_EQ(Logged(),
            "Unable to read the configuration file: open /etc/hb.ini: no such file or directory\n"
            "Unable to read the configuration file: open /etc/hb.ini: permission denied\n"
            "Unable to read the configuration file: missing\n");
}

TEST_F(WaitLoopTest, FailFastTellsTheReasonFirst) {
  reasons_ = {"parse /etc/hb.ini: line 1: option line before the first section header: a = b"};
  WaitOptions options = Options(2);
  options.fail_on_config_error = true;
  ASSERT_FALSE(WaitForConfig(options).ok());
  EXPECT_EQ(Logged(),
            "Unable to read the configuration file: parse /etc/hb.ini: line 1: option line before "
            "the first section header: a = b\n");
}

TEST_F(WaitLoopTest, StartUpWaitFailsFast) {
  WaitOptions options = Options(2);
  options.fail_on_config_error = true;
  EXPECT_EXIT(WaitForConfigOrFail(options), testing::ExitedWithCode(1),
              "^File /etc/hb.ini not found\n\\[[0-9]+\\] Metering heartbeat generator failed.\n$");
}

}  // namespace
}  // namespace config
