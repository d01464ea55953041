#include "common/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace common {
namespace {

class RecordingWriter : public Writer {
 public:
  explicit RecordingWriter(std::vector<std::string>* lines, Status status = Status())
      : lines_(lines), status_(std::move(status)) {}
  WriteResult Write(std::string_view bytes) override {
    lines_->emplace_back(bytes);
    return {status_.ok() ? bytes.size() : 0, status_};
  }

 private:
  std::vector<std::string>* lines_;
  Status status_;
};

class FailingFormatter : public Formatter {
 public:
  Result<std::string> Format(Level, std::string_view) override {
    return Status::Error("no reader");
  }
};

// Captures what the logger reports about its own failures.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe2(errors_, O_NONBLOCK), 0); }
  void TearDown() override {
    close(errors_[0]);
    close(errors_[1]);
  }
  std::string Reported() {
    std::string text(4096, '\0');
    ssize_t n = read(errors_[0], text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
  }
  Logger::Options options() { return Logger::Options{.error_fd = errors_[1]}; }

  int errors_[2];
  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, WritesMessageAndNewlineAtOrAboveThreshold) {
  Logger logger(options());
  logger.SetFormatter(std::make_unique<LogFormatter>());
  logger.SetOutput(std::make_unique<RecordingWriter>(&lines_));
  logger.Logf(Level::kInfo, "Args passed to the app: %s\n", "{x}");
  logger.Log(Level::kWarning, "w");
  logger.Log(Level::kError, "100%");
  logger.Log(Level::kDebug, "dropped");
  logger.Log(Level::kTrace, "dropped");
  EXPECT_EQ(lines_, (std::vector<std::string>{"Args passed to the app: {x}\n\n", "w\n", "100%\n"}));
  EXPECT_EQ(Reported(), "");
}

TEST_F(LoggerTest, ReportsWriteAndFormatFailuresAndGoesOn) {
  Logger logger(options());
  logger.SetFormatter(std::make_unique<LogFormatter>());
  logger.SetOutput(std::make_unique<RecordingWriter>(&lines_, Status::Error("short write")));
  logger.Log(Level::kInfo, "a");
  EXPECT_EQ(Reported(), "Failed to write to log, short write\n");
  logger.SetFormatter(std::make_unique<FailingFormatter>());
  logger.Log(Level::kInfo, "b");
  EXPECT_EQ(Reported(), "Failed to obtain reader, no reader\n");
  EXPECT_EQ(lines_, (std::vector<std::string>{"a\n"}));
}

TEST(FdWriterTest, ClosedDescriptorGivesSystemText) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  FdWriter writer(fds[1], "/dev/stdout");
  WriteResult result = writer.Write("x\n");
  EXPECT_EQ(result.written, 0u);
  EXPECT_EQ(result.status.message(), "write /dev/stdout: bad file descriptor");
}

}  // namespace
}  // namespace common
