/*
 * Drives the logger through a recording output while its own failure reports go down a pipe. The
 * fixture passes the pipe's write end as error_fd and reads the other end back, and writer_ lets a
 * test inspect the writes or make them fail. The descriptor writer is tested without the fixture.
 */
#include "common/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/recording_writer.h"

namespace common {
namespace {

using test_support::RecordingWriter;

class FailingFormatter : public Formatter {
 public:
  Status Format(Level, std::string&) override { return Status::Error("no reader"); }
};

// Captures what the logger reports about its own failures.
class LoggerTest : public testing::Test {
 protected:
  // Non-blocking, because the write end stays open during a test: a read of the empty pipe would
  // otherwise wait forever instead of showing that nothing was reported.
  void SetUp() override { ASSERT_EQ(pipe2(errors_, O_NONBLOCK), 0); }
  void TearDown() override {
    close(errors_[0]);
    close(errors_[1]);
  }
  // Takes out of the pipe what it returns, up to 4096 bytes, so a later call sees only newer
  // reports. A failed read, as on an empty pipe, gives an empty string.
  std::string Reported() {
    std::string text(4096, '\0');
    ssize_t n = read(errors_[0], text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
  }
  Logger::Options options() { return Logger::Options{.error_fd = errors_[1]}; }
  // A logger in the daemon's line format writing to a recording writer.
  std::unique_ptr<Logger> LineLogger() {
    auto logger = std::make_unique<Logger>(options());
    logger->SetFormatter(std::make_unique<LogFormatter>());
    auto writer = std::make_unique<RecordingWriter>();
    // Taken before the move, since SetOutput takes ownership; it is valid only while that logger
    // keeps this writer.
    writer_ = writer.get();
    logger->SetOutput(std::move(writer));
    return logger;
  }

  int errors_[2];
  RecordingWriter* writer_ = nullptr;  // owned by the logger
};

TEST_F(LoggerTest, WritesMessageAndNewlineAtOrAboveThreshold) {
  std::unique_ptr<Logger> logger = LineLogger();
  // The message brings its own newline and the formatter adds another, hence the two expected
  // below.
  logger->Logf(Level::kInfo, "Args passed to the app: %s\n", "{x}");
  logger->Log(Level::kWarning, "w");
  // A lone percent sign shows that Log does not treat its message as a format.
  logger->Log(Level::kError, "100%");
  logger->Log(Level::kDebug, "dropped");
  logger->Log(Level::kTrace, "dropped");
  EXPECT_EQ(writer_->writes(),
            (std::vector<std::string>{"Args passed to the app: {x}\n\n", "w\n", "100%\n"}));
  EXPECT_EQ(Reported(), "");
}

// The heartbeat path: the line is framed in the caller's buffer and written
// from it, so a buffer with room for the newline is neither reallocated nor
// copied.
TEST_F(LoggerTest, LogInPlaceFramesTheCallersBuffer) {
  std::unique_ptr<Logger> logger = LineLogger();
  std::string buffer;
  buffer.reserve(64);
  buffer = R"({"id":"a"})";
  const char* storage = buffer.data();
  logger->LogInPlace(Level::kInfo, &buffer);
  EXPECT_EQ(buffer, "{\"id\":\"a\"}\n");
  EXPECT_EQ(buffer.data(), storage);
  buffer = "dropped";
  logger->LogInPlace(Level::kDebug, &buffer);
  EXPECT_EQ(buffer, "dropped");
  EXPECT_EQ(writer_->writes(), (std::vector<std::string>{"{\"id\":\"a\"}\n"}));
}

TEST_F(LoggerTest, ReportsWriteAndFormatFailuresAndGoesOn) {
  std::unique_ptr<Logger> logger = LineLogger();
  writer_->FailWith(Status::Error("short write"));
  // One byte of "ab\n" is accepted before the failure, so "a" is recorded. The later formatter
  // failure returns before the output is called and adds no second element.
  writer_->AcceptAtMost(1);
  logger->Log(Level::kInfo, "ab");
  EXPECT_EQ(Reported(), "Failed to write to log, short write\n");
  logger->SetFormatter(std::make_unique<FailingFormatter>());
  logger->Log(Level::kInfo, "b");
  EXPECT_EQ(Reported(), "Failed to obtain reader, no reader\n");
  EXPECT_EQ(writer_->writes(), (std::vector<std::string>{"a"}));
}

TEST_F(LoggerTest, JournalPrioritiesPrefixEveryLineOrOnlyOwnFailures) {
  std::unique_ptr<Logger> logger = LineLogger();
  logger->SetPriorityPrefixes(PriorityPrefixes::kEveryLine);
  logger->Logf(Level::kInfo, "Args passed to the app: %s\n", "{x}");
  logger->Log(Level::kWarning, "w");
  logger->Log(Level::kError, "e");
  EXPECT_EQ(writer_->writes(), (std::vector<std::string>{"<6>Args passed to the app: {x}\n<6>\n",
                                                         "<4>w\n", "<3>e\n"}));

  // The heartbeat logger's lines stay as they are; its failure reports on
  // standard error get the error priority.
  logger = LineLogger();
  // writer_ now points at the new logger's writer, so the writes compared below do not include the
  // earlier ones.
  logger->SetPriorityPrefixes(PriorityPrefixes::kOwnFailures);
  logger->Log(Level::kInfo, "{}");
  writer_->FailWith(Status::Error("no space"));
  logger->Log(Level::kInfo, "{}");
  // The failed write shows up as an empty element, as none of its bytes were accepted.
  EXPECT_EQ(writer_->writes(), (std::vector<std::string>{"{}\n", ""}));
  EXPECT_EQ(Reported(), "<3>Failed to write to log, no space\n");
}

TEST(FdWriterTest, ClosedDescriptorGivesSystemText) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Both ends are closed so that the number is no open descriptor; with only the read end closed,
  // the write would raise SIGPIPE.
  close(fds[0]);
  close(fds[1]);
  FdWriter writer(fds[1], "/dev/stdout");
  WriteResult result = writer.Write("x\n");
  EXPECT_EQ(result.written, 0u);
  EXPECT_EQ(result.status.message(), "write /dev/stdout: bad file descriptor");
}

}  // namespace
}  // namespace common
