#include "settings/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "common/logger.h"

namespace settings {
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
    common::Result<emit::SteadyStateSettings> settings =
        ReadOutputSettings(Config("/x/events.log", c.max_bytes, "3"));
    std::string diagnostics = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(settings.ok()) << c.max_bytes << ": " << settings.status().message();
    EXPECT_EQ(settings->output.max_megabytes, c.megabytes) << c.max_bytes;
    EXPECT_EQ(diagnostics, c.rounded ? kRounded : "") << c.max_bytes;
    EXPECT_EQ(settings->output.path, "/x/events.log");
    EXPECT_EQ(settings->output.backups_to_keep, 3);
  }
}

TEST_F(ReadOutputSettingsTest, BackupCountIsTakenUnchanged) {
  for (int64_t count : {-1, 0, 7}) {
    common::Result<emit::SteadyStateSettings> settings =
        ReadOutputSettings(Config("", "1048576", std::to_string(count)));
    ASSERT_TRUE(settings.ok()) << settings.status().message();
    EXPECT_EQ(settings->output.backups_to_keep, count);
    EXPECT_EQ(settings->output.path, "");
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
      {"[Output]\nPath = x\nMaxBytes = 1048576\nBackupCount = 3\nperiod = 1.5\n",
       R"(Expected 'Output.period' to be of type int, but got 'ParseInt: parsing "1.5": invalid syntax')"},
      {"[Output]\nPath = x\nMaxBytes = 1048576\nBackupCount = 3\n",
       "Config file value 'period' in section 'Output' not defined"},
  };
  for (const Case& c : cases) {
    common::Result<emit::SteadyStateSettings> settings =
        ReadOutputSettings(config::ParseIni(c.ini).value());
    ASSERT_FALSE(settings.ok()) << c.ini;
    EXPECT_EQ(settings.status().message(), c.message) << c.ini;
  }
}

TEST(ReadPeriodTest, SignedDecimalSecondsWithAPositiveInterval) {
  struct Case {
    const char* output_section;
    int64_t period;  // 0: an error
    const char* message;
  } cases[] = {
      {"period = +60", 60, ""},
      {"period = 060", 60, ""},
      {"period = 9223372036", 9223372036, ""},
      {"period = 1.5", 0,
       "Expected 'Output.period' to be of type int, but got 'ParseInt: parsing \"1.5\": invalid "
       "syntax'"},
      {"period = 60s", 0,
       "Expected 'Output.period' to be of type int, but got 'ParseInt: parsing \"60s\": invalid "
       "syntax'"},
      {"period =", 0,
       "Expected 'Output.period' to be of type int, but got 'ParseInt: parsing \"\": invalid "
       "syntax'"},
      {"period = 0", 0,
       "Expected 'Output.period' to be a number of seconds from 1 to 9223372036, but got '0'"},
      {"period = 9223372037", 0,
       "Expected 'Output.period' to be a number of seconds from 1 to 9223372036, but got "
       "'9223372037'"},
      {"", 0, "Config file value 'period' in section 'Output' not defined"},
  };
  for (const Case& c : cases) {
    common::Result<int64_t> period =
        ReadPeriod(config::ParseIni(std::string("[Output]\n") + c.output_section + "\n").value());
    if (c.period != 0) {
      ASSERT_TRUE(period.ok()) << c.output_section << ": " << period.status().message();
      EXPECT_EQ(*period, c.period);
    } else {
      EXPECT_EQ(period.status().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace settings
