#include "output/heartbeat_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace output {
namespace {

config::ParsedConfig Config(const std::string& path, const std::string& max_bytes,
                            const std::string& backup_count) {
  std::string text = "[Output]\nPath = " + path + "\nMaxBytes = " + max_bytes +
                     "\nBackupCount = " + backup_count + "\nperiod = 60\n";
  common::Result<config::ParsedConfig> parsed = config::ParseIni(text);
  EXPECT_TRUE(parsed.ok()) << parsed.status().message();
  return *parsed;
}

constexpr const char* kRounded = "Log rotation filesize < 1MB rounded up to 1MB\n";

// The diagnostic log in the line format start-up gives it.
class ReadOutputSettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    common::LOG().SetFormatter(std::make_unique<common::LogFormatter>());
  }
};

TEST_F(ReadOutputSettingsTest, MaxBytesInWholeMegabytesAtLeastOne) {
  struct Case {
    const char* max_bytes;
    int64_t megabytes;
    bool rounded;
  } cases[] = {
      {"1048576", 1, false},
      {"2097151", 1, false},
      {"10485760", 10, false},
      {"1048575", 1, true},
      {"0", 1, true},
      {"-5", 1, true},
      {" 100 ", 1, true},
      {"+100", 1, true},
      {"-9223372036854775808", 1, true},
      {"9223372036854775807", 8796093022207, false},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    common::Result<RotatingFile::Options> settings =
        ReadOutputSettings(Config("/x/events.log", c.max_bytes, "3"));
    std::string diagnostics = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(settings.ok()) << c.max_bytes << ": " << settings.status().message();
    EXPECT_EQ(settings->max_megabytes, c.megabytes) << c.max_bytes;
    EXPECT_EQ(diagnostics, c.rounded ? kRounded : "") << c.max_bytes;
    EXPECT_EQ(settings->path, "/x/events.log");
    EXPECT_EQ(settings->backups_to_keep, 3);
  }
}

TEST_F(ReadOutputSettingsTest, BackupCountIsTakenUnchanged) {
  for (int64_t count : {-1, 0, 7}) {
    common::Result<RotatingFile::Options> settings =
        ReadOutputSettings(Config("", "1048576", std::to_string(count)));
    ASSERT_TRUE(settings.ok()) << settings.status().message();
    EXPECT_EQ(settings->backups_to_keep, count);
    EXPECT_EQ(settings->path, "");
  }
}

TEST_F(ReadOutputSettingsTest, ErrorsCarryTheMessageTheDaemonEndsWith) {
  struct Case {
    const char* ini;
    const char* message;
  } cases[] = {
      {"[Output]\nPath = x\nMaxBytes = 10MB\nBackupCount = 3\n",
       R"(Expected Output.MaxBytes to be an integer type: 'ParseInt: parsing "10MB": invalid syntax')"},
      {"[Output]\nPath = x\nMaxBytes =\nBackupCount = 3\n",
       R"(Expected Output.MaxBytes to be an integer type: 'ParseInt: parsing "": invalid syntax')"},
      {"[Output]\nPath = x\nMaxBytes = 0x10\nBackupCount = 3\n",
       R"(Expected Output.MaxBytes to be an integer type: 'ParseInt: parsing "0x10": invalid syntax')"},
      {"[Output]\nPath = x\nMaxBytes = 99999999999999999999\nBackupCount = 3\n",
       "Expected Output.MaxBytes to be an integer type: 'ParseInt: parsing "
       R"("99999999999999999999": value out of range')"},
      {"[Output]\nPath = x\nMaxBytes = 1048576\nBackupCount = three\n",
       R"(Expected Output.BackupCount to be an integer type: 'ParseInt: parsing "three": invalid syntax')"},
      {"[Output]\nMaxBytes = 1048576\nBackupCount = 3\n",
       "Config file value 'Path' in section 'Output' not defined"},
      {"[Output]\nPath = x\nBackupCount = 3\n",
       "Config file value 'MaxBytes' in section 'Output' not defined"},
      {"[Output]\nPath = x\nMaxBytes = 1048576\n",
       "Config file value 'BackupCount' in section 'Output' not defined"},
  };
  for (const Case& c : cases) {
    common::Result<RotatingFile::Options> settings =
        ReadOutputSettings(config::ParseIni(c.ini).value());
    ASSERT_FALSE(settings.ok()) << c.ini;
    EXPECT_EQ(settings.status().message(), c.message) << c.ini;
  }
}

using InitHeartbeatLoggerDeathTest = ReadOutputSettingsTest;

// The operation itself: its one failure point prints the message and the
// failure line, in order after any rounding notice, and exits with 1.
TEST_F(InitHeartbeatLoggerDeathTest, EndsTheProcessWithTheSettingsError) {
  struct Case {
    const char* max_bytes;
    const char* backup_count;
    const char* stderr_pattern;
  } cases[] = {
      {"10MB", "3",
       R"(^Expected Output.MaxBytes to be an integer type: 'ParseInt: parsing "10MB": invalid syntax'
\[[0-9]+\] Metering heartbeat generator failed.
$)"},
      // The rounding notice comes first: MaxBytes is read before BackupCount.
      {"5", "three",
       R"(^Log rotation filesize < 1MB rounded up to 1MB
Expected Output.BackupCount to be an integer type: 'ParseInt: parsing "three": invalid syntax'
\[[0-9]+\] Metering heartbeat generator failed.
$)"},
  };
  for (const Case& c : cases) {
    config::ParsedConfig config = Config("/x/events.log", c.max_bytes, c.backup_count);
    EXPECT_EXIT(initHeartbeatLogger(config), ::testing::ExitedWithCode(1), c.stderr_pattern)
        << c.max_bytes;
  }
}

TEST(ConfigureHeartbeatLoggerTest, LinesReachStandardOutputAndTheFileOnlyWhenLogged) {
  test_support::TempDir dir;
  std::string stdout_path = dir.Path("stdout");
  int stdout_fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(stdout_fd, 0);
  common::Logger logger;
  RotatingFile::Options settings;
  settings.path = dir.Path("out/events.log");
  settings.backups_to_keep = 2;
  ConfigureHeartbeatLogger(logger, settings, HeartbeatSinkOptions{.stdout_fd = stdout_fd});
  EXPECT_FALSE(std::filesystem::exists(dir.Path("out")));

  logger.Log(common::Level::kInfo, R"({"id":"a"})");
  logger.Log(common::Level::kDebug, "dropped");
  logger.Log(common::Level::kInfo, R"({"id":"b"})");
  logger.SetOutput(std::make_unique<common::FdWriter>(2, "/dev/stderr"));  // frees the file
  close(stdout_fd);

  const char* expected = "{\"id\":\"a\"}\n{\"id\":\"b\"}\n";
  EXPECT_EQ(test_support::ReadFileOrDie(stdout_path), expected);
  EXPECT_EQ(test_support::ReadFileOrDie(dir.Path("out/events.log")), expected);
}

}  // namespace
}  // namespace output
