#include "config/wait_for_config.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace config {
namespace {

// A fake clock: each attempt advances time by the 5-second sleep plus 2 ms.
class WaitLoopTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe2(notice_pipe_, O_NONBLOCK), 0); }
  void TearDown() override {
    close(notice_pipe_[0]);
    close(notice_pipe_[1]);
  }

  WaitOptions Options(int succeed_on_attempt) {
    WaitOptions options;
    options.config_file = "/etc/hb.ini";
    options.start_micros = now_;
    options.now_micros = [this] { return now_; };
    options.sleep_between_attempts = [this] { now_ += 5000000; };
    options.read = [this, succeed_on_attempt](const std::string&) -> common::Result<ParsedConfig> {
      now_ += 2000;
      if (++attempts_ == succeed_on_attempt) return ParseIni("[Output]\nPath = /x\n");
      return common::Status::Error("missing");
    };
    options.notice_fd = notice_pipe_[1];
    return options;
  }

  std::string Notices() {
    std::string text(65536, '\0');
    ssize_t n = read(notice_pipe_[0], text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
  }

  int64_t now_ = 1700000000000000;
  int attempts_ = 0;
  int notice_pipe_[2];
};

TEST_F(WaitLoopTest, NoticesFollowTheBackOffSchedule) {
  // A failed attempt reads the clock once, and once more when it prints a
  // notice (the notice's base time): count the attempts with two reads.
  WaitOptions options = Options(40);
  std::vector<int> noticed;
  int reads_in_attempt = 0;
  int attempt_of_reads = 0;
  options.now_micros = [&] {
    if (attempt_of_reads != attempts_) {
      attempt_of_reads = attempts_;
      reads_in_attempt = 0;
    }
    if (++reads_in_attempt == 2) noticed.push_back(attempts_);
    return now_;
  };
  options.notice_fd = open("/dev/null", O_WRONLY);
  ParsedConfig config = WaitForConfig(options);
  close(options.notice_fd);
  EXPECT_EQ(config.Lookup("Output", "Path"), "/x");
  EXPECT_EQ(attempts_, 40);
  EXPECT_EQ(noticed, (std::vector<int>{1, 2, 3, 4, 6, 10, 17, 30}));
}

TEST_F(WaitLoopTest, NoticeTextGoesToTheNoticeStream) {
  WaitForConfig(Options(3));
  EXPECT_EQ(Notices(),
            "File /etc/hb.ini not found, will keep retrying...\n"
            "File /etc/hb.ini not found, will keep retrying...\n");
}

TEST_F(WaitLoopTest, SucceedsAtOnceWithoutNotice) {
  WaitForConfig(Options(1));
  EXPECT_EQ(attempts_, 1);
  EXPECT_EQ(Notices(), "");
}

TEST_F(WaitLoopTest, FailFastEndsTheProcess) {
  WaitOptions options = Options(2);
  options.fail_on_config_error = true;
  EXPECT_EXIT(WaitForConfig(options), testing::ExitedWithCode(1),
              "^File /etc/hb.ini not found\n\\[[0-9]+\\] Metering heartbeat generator failed.\n$");
}

}  // namespace
}  // namespace config
