/*
 * Checks how backups are named, which of them a clean-up pass deletes and the thread that runs the
 * passes. The naming tests are pure string work on paths and times. The CleanupTest cases share a
 * fixture with a fresh temporary directory: each fills it through Backup, runs a pass for the
 * output file events.log and checks which entries are left. Passes are called directly except in
 * the last case, where a BackupCleaner runs them on its own thread and the test has to wait for it
 * before it looks at the directory.
 */
#include "output/backups.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "tests/support/fake_environment.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace output {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// 2024-01-31 13:45:00.123456 UTC
const std::chrono::system_clock::time_point kRotationTime =
    sys_days(std::chrono::year(2024) / 1 / 31) + 13h + 45min + 123456us;

// The time goes before the last extension only, so events.json.log has the stem events.json. A
// bare name gets no "./" in front, and a file in the root directory gets a single slash.
TEST(FileNamesTest, BackupPathKeepsStemAndExtension) {
  struct Case {
    const char* path;
    const char* backup;
  } cases[] = {
      {"/var/log/hb/events.log", "/var/log/hb/events-2024-01-31T13-45-00.123.log"},
      {"/var/log/hb/events", "/var/log/hb/events-2024-01-31T13-45-00.123"},
      {"/var/log/hb/events.json.log", "/var/log/hb/events.json-2024-01-31T13-45-00.123.log"},
      {"events.log", "events-2024-01-31T13-45-00.123.log"},
      {"/events.log", "/events-2024-01-31T13-45-00.123.log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileNames::FromPath(c.path).BackupPath(kRotationTime), c.backup) << c.path;
  }
}

// The first time is one microsecond before the year 2000: rounding 999.999 ms would carry into the
// next second, and so into another day and year, where truncating gives .999. The second checks
// that 7 ms is padded to 007.
TEST(FileNamesTest, TimeStampIsUtcWithTruncatedMilliseconds) {
  FileNames names = FileNames::FromPath("/d/e.log");
  auto almost_next_second =
      sys_days(std::chrono::year(1999) / 12 / 31) + 23h + 59min + 59s + 999999us;
  EXPECT_EQ(names.BackupPath(almost_next_second), "/d/e-1999-12-31T23-59-59.999.log");
  EXPECT_EQ(names.BackupPath(sys_days(std::chrono::year(2024) / 2 / 29) + 7ms),
            "/d/e-2024-02-29T00-00-00.007.log");
}

// A pass deletes files on the strength of this parse, so a near miss has to be refused: each
// rejected name differs from a real backup name in one respect, such as a day the month lacks, a
// field of the wrong width or an unknown ending.
TEST(FileNamesTest, BackupTimeAcceptsOnlyExactValidNames) {
  FileNames names = FileNames::FromPath("/d/events.log");
  const int64_t rotation_millis = 1706708700123;  // 2024-01-31T13:45:00.123Z
  struct Case {
    const char* name;
    bool is_backup;
  } cases[] = {
      {"events-2024-01-31T13-45-00.123.log", true},
      {"events-2024-01-31T13-45-00.123.log.gz", true},
      {"events-2024-02-29T00-00-00.000.log", true},  // leap day
      {"events.log", false},
      {"events-old.log", false},
      {"events-2023-02-29T00-00-00.000.log", false},  // not a leap year
      {"events-2024-13-01T00-00-00.000.log", false},
      {"events-2024-04-31T00-00-00.000.log", false},
      {"events-2024-01-31T24-00-00.000.log", false},
      {"events-2024-01-31T13-60-00.000.log", false},
      {"events-2024-01-31T13-45-60.000.log", false},
      {"events-2024-01-31T3-45-00.123.log", false},  // one-digit hour
      {"events-2024-01-31T13-45-00.log", false},     // no milliseconds
      {"events-2024-01-31T13-45-00.1234.log", false},
      {"events-2024-01-31T13:45:00.123.log", false},
      {"events-2024-01-31T13-45-00.123.log.bak", false},
      {"events-2024-01-31T13-45-00.123.txt", false},
      {"other-2024-01-31T13-45-00.123.log", false},
      {"events--2024-01-31T13-45-00.123.log", false},
  };
  for (const Case& c : cases) {
    std::optional<int64_t> time = names.BackupTime(c.name);
    EXPECT_EQ(time.has_value(), c.is_backup) << c.name;
  }
  EXPECT_EQ(names.BackupTime("events-2024-01-31T13-45-00.123.log"), rotation_millis);
  // Without an extension the ".gz" directly follows the milliseconds, and must still be taken as
  // the compression suffix.
  EXPECT_EQ(FileNames::FromPath("/d/events").BackupTime("events-2024-01-31T13-45-00.123.gz"),
            rotation_millis);
}

TEST(DefaultFileNameTest, UsesTmpdirAndInvocationName) {
  struct Case {
    const char* program;
    std::optional<std::string> tmpdir;
    const char* path;
  } cases[] = {
      {"/usr/bin/heartbeat-generator", "/var/tmp", "/var/tmp/heartbeat-generator-events.log"},
      {"./hbgen", std::nullopt, "/tmp/hbgen-events.log"},
      {"hbgen", "", "/tmp/hbgen-events.log"},
      {"hbgen", "/scratch/", "/scratch/hbgen-events.log"},
  };
  for (const Case& c : cases) {
    test_support::FakeEnvironment environment;
    environment.set_program_name(c.program);
    // A null tmpdir leaves the variable unset, which is a different case from the empty string;
    // both must fall back to /tmp.
    if (c.tmpdir) environment.Set("TMPDIR", *c.tmpdir);
    EXPECT_EQ(DefaultFileName(environment), c.path) << c.program;
  }
}

// With the standard streams closed, the clean-up thread's directory must not
// take their numbers while the writer's thread writes to them.
TEST(OpenDirectoryAboveStdioTest, NeverTakesAStandardStreamNumber) {
  test_support::TempDir dir;
  // The copies have to be made while 0 and 1 are still open, since they are the only way to
  // restore the streams afterwards.
  int saved_stdin = dup(0), saved_stdout = dup(1);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_GE(saved_stdout, 0);
  close(0);
  close(1);

  // The system hands out the lowest free descriptor, so from here a plain open would get 0. The
  // failing call is made too, as it must not leave a descriptor behind either.
  common::UniqueDir opened = OpenDirectoryAboveStdio(dir.path());
  common::UniqueDir missing = OpenDirectoryAboveStdio(dir.Path("missing"));
  int opened_fd = opened.valid() ? dirfd(opened.get()) : -1;
  // Has to be read before the dup2 calls below fill both numbers again.
  bool stdin_closed = fcntl(0, F_GETFD) < 0 && fcntl(1, F_GETFD) < 0;

  // The streams are restored before the first expectation, because a failure is reported on
  // standard output.
  dup2(saved_stdin, 0);
  dup2(saved_stdout, 1);
  close(saved_stdin);
  close(saved_stdout);
  EXPECT_GT(opened_fd, 2);
  EXPECT_FALSE(missing.valid());
  EXPECT_TRUE(stdin_closed);
}

// A directory of backups named for given seconds past a fixed time.
class CleanupTest : public ::testing::Test {
 protected:
  // Creates a backup dated the given seconds after 2024-03-01 00:00 UTC and returns its name
  // without the directory: Backup(30) gives events-2024-03-01T00-00-30.000.log. The suffix ".gz"
  // makes the compressed twin in name only; the content is plain text.
  std::string Backup(int second, const char* suffix = "") {
    auto time = sys_days(std::chrono::year(2024) / 3 / 1) + std::chrono::seconds(second);
    std::string path = names_.BackupPath(time) + suffix;
    test_support::WriteFileOrDie(path, "old lines\n");
    return std::filesystem::path(path).filename().string();
  }

  std::vector<std::string> Entries() const {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      entries.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the tests sort their expected names in the same
    // way.
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  // Must stay declared before names_, whose initializer calls dir_.Path.
  test_support::TempDir dir_;
  FileNames names_ = FileNames::FromPath(dir_.Path("events.log"));
};

TEST_F(CleanupTest, DeletesOldestByNameTimeAndNothingElse) {
  // Created out of order, so that only the names can tell their age.
  std::string b3 = Backup(30), b1 = Backup(10), b5 = Backup(50), b2 = Backup(20), b4 = Backup(40);
  test_support::WriteFileOrDie(dir_.Path("events.log"), "current\n");
  test_support::WriteFileOrDie(dir_.Path("events-old.log"), "keep\n");
  test_support::WriteFileOrDie(dir_.Path("events-2024-02-30T00-00-00.000.log"), "invalid date\n");
  // A directory with a valid backup name, older than every file here: it must survive.
  std::filesystem::create_directory(dir_.Path("events-2000-01-01T00-00-00.000.log"));

  // Of five backups the three latest by name stay, so b1 and b2 go. The directory, the invalid
  // date and events-old.log neither get deleted nor use up one of the three places.
  RemoveExcessBackups(names_, 3);

  std::vector<std::string> expected = {"events-2000-01-01T00-00-00.000.log",
                                       "events-2024-02-30T00-00-00.000.log",
                                       b3,
                                       b4,
                                       b5,
                                       "events-old.log",
                                       "events.log"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(), expected);
}

TEST_F(CleanupTest, CompressedTwinCountsAsOneBackup) {
  std::string newest = Backup(30), newest_gz = Backup(30, ".gz"), middle = Backup(20);
  std::string oldest_gz = Backup(10, ".gz");

  // Second 30 takes one place with both its files and second 20 takes the other, so the lone .gz
  // of second 10 is the one deleted. Counting files instead would have cost middle its place.
  RemoveExcessBackups(names_, 2);

  std::vector<std::string> expected = {newest, newest_gz, middle};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(), expected);
}

TEST_F(CleanupTest, ZeroOrNegativeKeepsEverything) {
  for (int second = 0; second < 5; ++second) Backup(second);
  for (int64_t keep : {0, -1}) {
    RemoveExcessBackups(names_, keep);
    EXPECT_EQ(Entries().size(), 5u) << keep;
  }
  // A count equal to the number of backups is the boundary: nothing is in excess.
  RemoveExcessBackups(names_, 5);
  EXPECT_EQ(Entries().size(), 5u);
}

// The backups this process made rank above every other one, latest made
// first, whatever their names say: after the clock was stepped back, and
// beside a file dated far in the future.
TEST_F(CleanupTest, BackupsMadeByThisProcessAreKeptFirst) {
  // A hundred million seconds is about 1157 days, which dates this file in May 2027.
  std::string earlier_run = Backup(40), future = Backup(100000000);
  std::string made_first = Backup(50), made_after_step_back = Backup(10);
  std::string made_twin = Backup(10, ".gz");

  // The two places go to the names listed as made, although second 10 is the oldest time present.
  // Its .gz stays with it without being listed, while seconds 40 and the far future are deleted.
  RemoveExcessBackups(names_, 2, {made_first, made_after_step_back});

  std::vector<std::string> expected = {made_first, made_after_step_back, made_twin};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(), expected);

  // Room beyond them goes to the others by the time in their names.
  std::string older_run = Backup(30);
  // Written again, since the pass above deleted it.
  future = Backup(100000000);
  // Only second 10 is listed now, so it ranks first; made_first counts as any other backup. The
  // two places left go to the far future and second 50, and second 30 is deleted.
  RemoveExcessBackups(names_, 3, {made_after_step_back});
  expected = {future, made_first, made_after_step_back, made_twin};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(), expected);
  (void)earlier_run;
  (void)older_run;
}

// A pass over a directory that does not exist neither creates it nor
// touches the backups of another.
TEST_F(CleanupTest, MissingDirectoryIsIgnored) {
  std::vector<std::string> before = {Backup(10), Backup(20)};
  // With a keep-count of 1, a pass that strayed into the existing directory would delete one of
  // its two backups.
  RemoveExcessBackups(FileNames::FromPath(dir_.Path("missing/events.log")), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("missing")));
  EXPECT_EQ(Entries(), before);
}

// The thread's passes rank the backups recorded as this process's above
// every other one, the latest recorded first.
TEST_F(CleanupTest, CleanerRanksTheLatestRecordedBackupsFirst) {
  std::string future = Backup(100000000), recorded_first = Backup(30);
  std::string recorded_second = Backup(10), recorded_third = Backup(20);
  {
    BackupCleaner cleaner(names_, 2);
    // Recorded in the order 30, 10, 20, so that record order and name order disagree: with two
    // places, the backup of second 30 goes although its name is the latest of the three.
    for (const std::string& name : {recorded_first, recorded_second, recorded_third}) {
      cleaner.RecordBackup(name);
    }
    cleaner.Signal();
    // The pass runs on the cleaner's thread, so listing the directory without this wait could see
    // it half done or not yet begun.
    cleaner.WaitForIdle();
    std::vector<std::string> expected = {recorded_second, recorded_third};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(), expected);
  }
  // A cleaner that keeps everything runs no pass that deletes.
  BackupCleaner keep_all(names_, 0);
  keep_all.RecordBackup(recorded_second);
  Backup(40);
  keep_all.Signal();
  keep_all.WaitForIdle();
  // The two survivors of the first cleaner and the backup of second 40.
  EXPECT_EQ(Entries().size(), 3u);
}

}  // namespace
}  // namespace output
