/*
 * Sends lines through the process-wide logger with a plain file in place of standard output, and
 * compares both destinations.
 */
#include "output/heartbeat_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace output {
namespace {

TEST(InitHeartbeatLoggerTest, LinesReachStandardOutputAndTheFileOnlyWhenLogged) {
  test_support::TempDir dir;
  std::string stdout_path = dir.Path("stdout");
  int stdout_fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(stdout_fd, 0);
  RotatingFile::Options settings;
  // The directory "out" doesn't exist yet, so its absence after the set-up shows that nothing was
  // opened early.
  settings.path = dir.Path("out/events.log");
  settings.backups_to_keep = 2;
  initHeartbeatLogger(settings, HeartbeatSinkOptions{.stdout_fd = stdout_fd});
  common::Logger& logger = heartbeatLogger();
  EXPECT_FALSE(std::filesystem::exists(dir.Path("out")));

  logger.Log(common::Level::kInfo, R"({"id":"a"})");
  logger.Log(common::Level::kDebug, "dropped");
  logger.Log(common::Level::kInfo, R"({"id":"b"})");
  // The logger outlives this test, so its output is replaced before the descriptor it writes to is
  // closed and the temporary directory goes.
  logger.SetOutput(std::make_unique<common::FdWriter>(2, "/dev/stderr"));  // frees the file
  close(stdout_fd);

  const char* expected = "{\"id\":\"a\"}\n{\"id\":\"b\"}\n";
  EXPECT_EQ(test_support::ReadFileOrDie(stdout_path), expected);
  EXPECT_EQ(test_support::ReadFileOrDie(dir.Path("out/events.log")), expected);
}

}  // namespace
}  // namespace output
