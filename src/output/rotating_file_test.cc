#include "output/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "common/strings.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_environment.h"
#include "tests/support/files.h"
#include "tests/support/recording_writer.h"
#include "tests/support/temp_dir.h"

namespace output {
namespace {

using test_support::ReadFileOrDie;
using test_support::WriteFileOrDie;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kMiB = RotatingFile::kBytesPerMegabyte;
// 2024-01-31 13:45:00.123456 UTC
constexpr int64_t kStartMicros = 1706708700123456;

// A clock that moves one second on at every reading, so that each rotation
// gets a name of its own; before each reading it runs the test's hook, if any.
class TickingClock : public test_support::FakeClock {
 public:
  TickingClock() : FakeClock(kStartMicros) {}
  int64_t NowMicros() override {
    if (before_reading_) std::exchange(before_reading_, nullptr)();
    int64_t now = FakeClock::NowMicros();
    Advance(1'000'000);
    return now;
  }
  // Runs once, at the next reading.
  void BeforeNextReading(std::function<void()> hook) { before_reading_ = std::move(hook); }

 private:
  std::function<void()> before_reading_;
};

std::string Line(int number, size_t length) {
  std::string line = common::StringPrintf("line %08d ", number);
  line.resize(length - 1, 'x');
  line += '\n';
  return line;
}

mode_t ModeOf(const std::string& path) {
  struct stat info;
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

bool IsTmpfs(const std::string& path) {
  struct statfs info;
  return statfs(path.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC;
}

int64_t AllocatedBytes(const std::string& path) {
  struct stat info;
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return static_cast<int64_t>(info.st_blocks) * 512;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_umask_ = umask(022);
    auto notices = std::make_unique<test_support::RecordingWriter>();
    notices_ = notices.get();
    diagnostics_.SetFormatter(std::make_unique<common::LogFormatter>());
    diagnostics_.SetOutput(std::move(notices));
  }
  void TearDown() override { umask(saved_umask_); }

  std::unique_ptr<RotatingFile> Make(const std::string& name, int64_t backups_to_keep = 0) {
    return std::make_unique<RotatingFile>(RotatingFile::Options{.path = dir_.Path(name),
                                                                .max_megabytes = 1,
                                                                .backups_to_keep = backups_to_keep,
                                                                .clock = &clock_,
                                                                .diagnostics = &diagnostics_});
  }

  // Names in the test directory that are backups of events.log, oldest first.
  std::vector<std::string> Backups() const {
    FileNames names = FileNames::FromPath(dir_.Path("events.log"));
    std::vector<std::string> backups;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::string name = entry.path().filename().string();
      if (names.BackupTime(name)) backups.push_back(name);
    }
    std::sort(backups.begin(), backups.end());
    return backups;
  }

  static void ExpectWritten(common::WriteResult result, size_t length) {
    EXPECT_TRUE(result.status.ok()) << result.status.message();
    EXPECT_EQ(result.written, length);
  }

  test_support::TempDir dir_;
  TickingClock clock_;
  common::Logger diagnostics_;
  // What diagnostics_ printed, one line per message.
  test_support::RecordingWriter* notices_ = nullptr;
  mode_t saved_umask_ = 0;
};

TEST_F(RotatingFileTest, CreatesDirectoriesAndFileOnlyAtFirstWrite) {
  auto file = Make("a/b/events.log");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("a")));

  ExpectWritten(file->Write("first\n"), 6);
  ExpectWritten(file->Write("second\n"), 7);

  EXPECT_EQ(ModeOf(dir_.Path("a")), 0755u);
  EXPECT_EQ(ModeOf(dir_.Path("a/b")), 0755u);
  EXPECT_EQ(ModeOf(dir_.Path("a/b/events.log")), 0600u);
  EXPECT_EQ(ReadFileOrDie(dir_.Path("a/b/events.log")), "first\nsecond\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path("a/b")), {}), 1);
}

TEST_F(RotatingFileTest, RotatesBeforeTheLineThatWouldPassTheLimit) {
  auto file = Make("events.log");
  std::string full;
  for (int i = 0; i < 1048; ++i) {
    full += Line(i, 1000);
    ExpectWritten(file->Write(Line(i, 1000)), 1000);
  }
  EXPECT_THAT(Backups(), IsEmpty());

  ExpectWritten(file->Write(Line(1048, 1000)), 1000);

  EXPECT_THAT(Backups(), ElementsAre("events-2024-01-31T13-45-00.123.log"));
  EXPECT_EQ(ReadFileOrDie(dir_.Path("events-2024-01-31T13-45-00.123.log")), full);
  EXPECT_EQ(ReadFileOrDie(dir_.Path("events.log")), Line(1048, 1000));
  EXPECT_EQ(ModeOf(dir_.Path("events.log")), 0600u);
}

TEST_F(RotatingFileTest, RestartCountsFromTheExistingSize) {
  struct Case {
    int64_t existing;
    int lines;
    bool rotated_before_first_line;
    int lines_before_rotation;  // of those written, how many joined the old file
  } cases[] = {
      {kMiB - 1001, 1, false, 1},  // S + L < M: appended
      {kMiB - 1000, 1, true, 0},   // S + L == M at opening: a new file
      {kMiB - 2000, 3, false, 2},  // the second line fills M exactly, the third rotates
  };
  for (const Case& c : cases) {
    std::string existing(static_cast<size_t>(c.existing), 'o');
    existing.back() = '\n';
    WriteFileOrDie(dir_.Path("events.log"), existing);
    {
      auto file = Make("events.log");
      for (int i = 0; i < c.lines; ++i) ExpectWritten(file->Write(Line(i, 1000)), 1000);
    }
    std::string joined = existing, fresh;
    for (int i = 0; i < c.lines; ++i)
      (i < c.lines_before_rotation ? joined : fresh) += Line(i, 1000);
    std::vector<std::string> backups = Backups();
    if (c.rotated_before_first_line || c.lines_before_rotation < c.lines) {
      ASSERT_EQ(backups.size(), 1u) << c.existing;
      EXPECT_EQ(ReadFileOrDie(dir_.Path(backups[0])), joined) << c.existing;
      EXPECT_EQ(ReadFileOrDie(dir_.Path("events.log")), fresh) << c.existing;
      std::filesystem::remove(dir_.Path(backups[0]));
    } else {
      EXPECT_THAT(backups, IsEmpty()) << c.existing;
      EXPECT_EQ(ReadFileOrDie(dir_.Path("events.log")), joined) << c.existing;
    }
  }
}

TEST_F(RotatingFileTest, LineLongerThanTheLimitIsRejectedAndFileUntouched) {
  std::string too_long(static_cast<size_t>(kMiB + 1), 'x');
  auto fresh = Make("fresh.log");
  common::WriteResult result = fresh->Write(too_long);
  EXPECT_EQ(result.written, 0u);
  EXPECT_EQ(result.status.message(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("fresh.log")));

  WriteFileOrDie(dir_.Path("events.log"), "kept\n");
  auto file = Make("events.log");
  ExpectWritten(file->Write("one\n"), 4);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(file->Write(too_long).status.message(),
              "write length 1048577 exceeds maximum file size 1048576");
  }
  EXPECT_EQ(ReadFileOrDie(dir_.Path("events.log")), "kept\none\n");
  EXPECT_THAT(Backups(), IsEmpty());
}

// Only a regular file is a previous output file: anything else at the path
// is never moved aside. It is written to when it can be opened at once (a
// device such as /dev/null), and refused with the system's reason otherwise:
// a socket, or a FIFO without a reader, where waiting for one would hold up
// every line.
TEST_F(RotatingFileTest, PathThatIsNotARegularFileIsNeverMovedAside) {
  const std::string path = dir_.Path("events.log");
  const std::string refused =
      "can't open new logfile: open " + path + ": no such device or address";
  struct Case {
    std::string name;
    std::function<bool()> make;  // false: can't be made here
    std::string error;           // empty: every line is taken
  } cases[] = {
      {"socket",
       [&] {
         int sock = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::copy(path.begin(), path.end(), address.sun_path);
         bool bound = path.size() < sizeof(address.sun_path) &&
                      bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
         close(sock);
         return bound;
       },
       refused},
      {"FIFO without a reader", [&] { return mkfifo(path.c_str(), 0600) == 0; }, refused},
      {"null device", [&] { return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }, ""},
  };
  for (const Case& c : cases) {
    if (!c.make()) {
      EXPECT_NE(geteuid(), 0u) << c.name << ": can't be made";  // a device needs root
      continue;
    }
    struct stat before;
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    {
      auto file = Make("events.log");
      // Two files' worth: a previous file would have been moved aside twice.
      for (int i = 0; i < 2 * 1048 + 1; ++i) {
        common::WriteResult result = file->Write(Line(i, 1000));
        EXPECT_EQ(result.status.message(), c.error) << c.name;
        if (!c.error.empty()) break;
      }
      EXPECT_EQ(file->Write("line\n").status.message(), c.error) << c.name;
    }
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0) << c.name;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    EXPECT_THAT(Backups(), IsEmpty()) << c.name;
    std::filesystem::remove(path);
  }
}

TEST_F(RotatingFileTest, OpenFailuresAreReportedOnEveryWrite) {
  WriteFileOrDie(dir_.Path("plain"), "");
  std::filesystem::create_directory(dir_.Path("events.log"));
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"plain/events.log",
       "error getting log file info: stat " + dir_.Path("plain/events.log") + ": not a directory"},
      {"events.log",
       "can't open new logfile: open " + dir_.Path("events.log") + ": is a directory"},
  };
  for (const Case& c : cases) {
    auto file = Make(c.name);
    for (int attempt = 0; attempt < 2; ++attempt) {
      common::WriteResult result = file->Write("line\n");
      EXPECT_EQ(result.written, 0u);
      EXPECT_EQ(result.status.message(), c.error);
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Path("events.log")));
  EXPECT_THAT(Backups(), IsEmpty());
}

// Lines written to a file that the path no longer names reach no reader of
// the path: the next line notices, says so, and goes to the path.
TEST_F(RotatingFileTest, FileNoLongerAtThePathIsLeftForThePath) {
  const std::string path = dir_.Path("logs/events.log");
  const std::string removed =
      "The output file " + path + " was removed or moved away; starting a new one\n";
  const std::string replaced =
      "The output file " + path + " was replaced by another; opening the new one\n";
  struct Case {
    std::string name;
    std::function<void()> act;
    std::string notice;
    std::string error;        // of the line after the act, and of the next
    std::string new_content;  // at the path afterwards, when no error
  } cases[] = {
      {"removed", [&] { std::filesystem::remove(path); }, removed, "", "two\nthree\n"},
      {"directory removed", [&] { std::filesystem::remove_all(dir_.Path("logs")); }, removed, "",
       "two\nthree\n"},
      {"moved away", [&] { std::filesystem::rename(path, path + ".1"); }, removed, "",
       "two\nthree\n"},
      {"moved away and a new file made",
       [&] {
         std::filesystem::rename(path, path + ".1");
         WriteFileOrDie(path, "new\n");
       },
       replaced, "", "new\ntwo\nthree\n"},
      {"directory in its place",
       [&] {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       },
       replaced, "can't open new logfile: open " + path + ": is a directory", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.Path("logs"));
    ASSERT_TRUE(std::filesystem::create_directory(dir_.Path("logs")));
    size_t notices_before = notices_->writes().size();
    auto file = Make("logs/events.log");
    ExpectWritten(file->Write("one\n"), 4);
    ASSERT_EQ(link(path.c_str(), dir_.Path("witness").c_str()), 0);
    c.act();

    common::WriteResult second = file->Write("two\n");
    common::WriteResult third = file->Write("three\n");

    EXPECT_EQ(second.status.message(), c.error) << c.name;
    EXPECT_EQ(third.status.message(), c.error) << c.name;
    EXPECT_EQ(ReadFileOrDie(dir_.Path("witness")), "one\n") << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(ReadFileOrDie(path), c.new_content) << c.name;
      EXPECT_EQ(ModeOf(dir_.Path("logs")), 0755u) << c.name;
    }
    // The file left behind keeps none of the space reserved for its lines.
    EXPECT_LE(AllocatedBytes(dir_.Path("witness")), 8192) << c.name;
    std::vector<std::string> notices = notices_->writes();
    notices.erase(notices.begin(), notices.begin() + static_cast<long>(notices_before));
    EXPECT_THAT(notices, ElementsAre(c.notice)) << c.name;
    std::filesystem::remove(dir_.Path("witness"));
  }
}

TEST_F(RotatingFileTest, FirstWriteStartsTheCleanUp) {
  for (int second = 1; second <= 5; ++second) {
    WriteFileOrDie(dir_.Path(common::StringPrintf("events-2023-06-01T00-00-%02d.000.log", second)),
                   "");
  }
  WriteFileOrDie(dir_.Path("events-old.log"), "");
  auto file = Make("events.log", /*backups_to_keep=*/3);

  ExpectWritten(file->Write("line\n"), 5);
  file->WaitForCleanup();

  EXPECT_THAT(Backups(), ElementsAre("events-2023-06-01T00-00-03.000.log",
                                     "events-2023-06-01T00-00-04.000.log",
                                     "events-2023-06-01T00-00-05.000.log"));
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("events-old.log")));
}

TEST_F(RotatingFileTest, ZeroOrNegativeKeepCountKeepsEveryBackup) {
  for (int64_t keep : {0, -1}) {
    auto file = Make("events.log", keep);
    for (int i = 0; i < 4 * 1048; ++i) ExpectWritten(file->Write(Line(i, 1000)), 1000);
    file->WaitForCleanup();
    EXPECT_EQ(Backups().size(), 3u) << keep;
    file.reset();
    for (const std::string& backup : Backups()) std::filesystem::remove(dir_.Path(backup));
    std::filesystem::remove(dir_.Path("events.log"));
  }
}

// Every line ever written is whole, in order and exactly once in the kept
// backups followed by the current file; only whole backups go missing.
TEST_F(RotatingFileTest, RotationNeverLosesOrTearsALine) {
  constexpr int kKeep = 3;
  auto file = Make("events.log", kKeep);
  const int kLines = 30000;  // lines of 600 to 1199 bytes: about 17 rotations
  for (int i = 0; i < kLines; ++i) {
    ExpectWritten(file->Write(Line(i, 600 + static_cast<size_t>(i * 7919) % 600)),
                  600 + static_cast<size_t>(i * 7919) % 600);
  }
  file->WaitForCleanup();

  std::vector<std::string> files = Backups();
  EXPECT_EQ(files.size(), static_cast<size_t>(kKeep));
  files.push_back("events.log");
  int expected = -1;
  for (const std::string& name : files) {
    std::string content = ReadFileOrDie(dir_.Path(name));
    EXPECT_LE(static_cast<int64_t>(content.size()), kMiB) << name;
    ASSERT_FALSE(content.empty()) << name;
    ASSERT_EQ(content.back(), '\n') << name;
    size_t start = 0;
    while (start < content.size()) {
      size_t end = content.find('\n', start);
      std::string line = content.substr(start, end + 1 - start);
      int number = std::stoi(line.substr(5, 8));
      if (expected < 0) expected = number;  // the first line of the oldest kept backup
      ASSERT_EQ(number, expected) << name;
      ASSERT_EQ(line, Line(number, 600 + static_cast<size_t>(number * 7919) % 600)) << name;
      ++expected;
      start = end + 1;
    }
  }
  EXPECT_EQ(expected, kLines);
}

TEST_F(RotatingFileTest, EmptyPathUsesTheTemporaryDirectory) {
  test_support::FakeEnvironment environment{{"TMPDIR", dir_.path()}};
  environment.set_program_name("/usr/bin/hbgen");
  {
    RotatingFile file(RotatingFile::Options{.path = "", .environment = &environment});
    EXPECT_EQ(file.filename(), dir_.Path("hbgen-events.log"));
    ExpectWritten(file.Write("line\n"), 5);
  }
  EXPECT_EQ(ReadFileOrDie(dir_.Path("hbgen-events.log")), "line\n");
}

// Whoever may write the directory can plant a link at the name between the
// look-up and the rename. The hook below does it at the last moment it can,
// and also puts a second link to the same symbolic link at the backup name.
// The link is moved aside like the file it replaced (to the next free backup
// name) and never opened; the line goes to a file created in its place.
TEST_F(RotatingFileTest, LinkAppearingAtRotationIsNeverOpened) {
  const std::string path = dir_.Path("events.log"), victim = dir_.Path("victim");
  WriteFileOrDie(victim, "precious\n");
  WriteFileOrDie(path, std::string(kMiB - 10, 'x') + "\n");
  clock_.BeforeNextReading([&] {
    std::filesystem::remove(path);
    std::filesystem::create_symlink(victim, path);
    ASSERT_EQ(link(path.c_str(), dir_.Path("events-2024-01-31T13-45-00.123.log").c_str()), 0);
  });
  auto file = Make("events.log");

  ExpectWritten(file->Write(Line(0, 1000)), 1000);

  EXPECT_EQ(ReadFileOrDie(victim), "precious\n");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(ReadFileOrDie(path), Line(0, 1000));
  EXPECT_THAT(Backups(), ElementsAre("events-2024-01-31T13-45-00.123.log",
                                     "events-2024-01-31T13-45-00.124.log"));
  for (const std::string& backup : Backups()) {
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.Path(backup))) << backup;
  }
}

// Two rotations in one millisecond, or a clock stepped back onto a name
// already used, take the next free millisecond: no backup is ever replaced,
// and the names still sort in the order of the files.
TEST_F(RotatingFileTest, RotationNeverReplacesABackup) {
  test_support::FakeClock frozen(kStartMicros);
  WriteFileOrDie(dir_.Path("events-2024-01-31T13-45-00.125.log"), "earlier\n");
  RotatingFile file(RotatingFile::Options{.path = dir_.Path("events.log"),
                                          .max_megabytes = 1,
                                          .clock = &frozen,
                                          .diagnostics = &diagnostics_});
  for (char c : std::string("abcd")) {
    std::string line(kMiB / 2 + 1, c);
    line.back() = '\n';
    ExpectWritten(file.Write(line), line.size());
  }

  EXPECT_THAT(
      Backups(),
      ElementsAre("events-2024-01-31T13-45-00.123.log", "events-2024-01-31T13-45-00.124.log",
                  "events-2024-01-31T13-45-00.125.log", "events-2024-01-31T13-45-00.126.log"));
  std::string files;
  for (const std::string& backup : Backups()) files += ReadFileOrDie(dir_.Path(backup))[0];
  files += ReadFileOrDie(dir_.Path("events.log"))[0];
  EXPECT_EQ(files, "abecd");
}

// Sets the process's file size limit (RLIMIT_FSIZE) with SIGXFSZ ignored, as
// the daemon has it, and restores both when it goes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    EXPECT_EQ(sigaction(SIGXFSZ, &ignore, &saved_action_), 0);
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit_), 0);
    Set(bytes);
  }
  ~FileSizeLimit() {
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &saved_limit_), 0);
    EXPECT_EQ(sigaction(SIGXFSZ, &saved_action_, nullptr), 0);
  }
  void Set(rlim_t bytes) {
    rlimit limit = saved_limit_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  void Lift() { EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &saved_limit_), 0); }

 private:
  struct sigaction saved_action_ {};
  rlimit saved_limit_{};
};

// A line past the file size limit is refused before any of it is written
// (a reader never sees a part of it), and the limit is read again when it
// refuses a line, so a raised limit lets the next line in. A limit lowered
// behind the file's back cuts a write short; that part is removed again.
TEST_F(RotatingFileTest, LinePastTheFileSizeLimitIsRefusedWhole) {
  const std::string path = dir_.Path("events.log");
  const std::string too_large = "write " + path + ": file too large";
  {
    FileSizeLimit limit(1500);
    auto file = Make("events.log");
    ExpectWritten(file->Write(Line(0, 1000)), 1000);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    common::WriteResult refused = file->Write(Line(1, 1000));

    EXPECT_EQ(refused.written, 0u);
    EXPECT_EQ(refused.status.message(), too_large);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);  // not even touched
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    limit.Lift();
    ExpectWritten(file->Write(Line(2, 1000)), 1000);
    EXPECT_EQ(ReadFileOrDie(path), Line(0, 1000) + Line(2, 1000));

    limit.Set(2500);  // lowered while the file is open
    common::WriteResult cut = file->Write(Line(3, 1000));
    EXPECT_EQ(cut.written, 0u);
    EXPECT_EQ(cut.status.message(), too_large);
    EXPECT_EQ(file->Write(Line(4, 1000)).status.message(), too_large);
  }
  EXPECT_EQ(ReadFileOrDie(path), Line(0, 1000) + Line(2, 1000));
}

// Space for coming lines is reserved ahead of the end without changing the
// file's size; a restart counts from the true size, and a backup keeps none
// of the reserved space. On the temporary directory's file system and on
// tmpfs.
TEST_F(RotatingFileTest, SpaceIsReservedAheadAndGivenBackAtRotation) {
  std::vector<std::string> parents = {std::filesystem::temp_directory_path().string()};
  if (IsTmpfs("/dev/shm")) parents.push_back("/dev/shm");
  for (const std::string& parent : parents) {
    test_support::TempDir dir(parent);
    const std::string path = dir.Path("events.log");
    {
      RotatingFile file(RotatingFile::Options{.path = path, .clock = &clock_});
      ExpectWritten(file.Write(Line(0, 1000)), 1000);
      EXPECT_EQ(std::filesystem::file_size(path), 1000u) << parent;
      EXPECT_GE(AllocatedBytes(path), RotatingFile::kReserveChunk) << parent;
    }
    const std::string long_line = Line(2, static_cast<size_t>(kMiB) - 1000);
    {
      RotatingFile file(
          RotatingFile::Options{.path = path, .clock = &clock_, .diagnostics = &diagnostics_});
      ExpectWritten(file.Write(Line(1, 1000)), 1000);
      EXPECT_EQ(ReadFileOrDie(path), Line(0, 1000) + Line(1, 1000)) << parent;
      EXPECT_GE(AllocatedBytes(path), RotatingFile::kReserveChunk) << parent;
      ExpectWritten(file.Write(long_line), long_line.size());  // rotates
    }
    EXPECT_THAT(notices_->writes(), IsEmpty()) << parent;
    std::vector<std::string> names = test_support::ListDir(dir.path());
    ASSERT_EQ(names.size(), 2u) << parent;
    const std::string backup = dir.Path(names[0]);
    EXPECT_EQ(ReadFileOrDie(backup), Line(0, 1000) + Line(1, 1000)) << parent;
    EXPECT_LE(AllocatedBytes(backup), 8192) << parent;
    EXPECT_EQ(ReadFileOrDie(path), long_line) << parent;
  }
}

TEST_F(RotatingFileTest, PartialLastLineIsCutAtFirstOpen) {
  const std::string whole = Line(0, 1000) + Line(1, 1000);
  struct Case {
    std::string name;
    std::string content;
    std::string kept;
  } cases[] = {
      {"whole lines", whole, whole},
      {"empty", "", ""},
      {"partial line after whole ones", whole + "{\"id\":\"par", whole},
      {"no newline at all", "{\"id\":\"par", ""},
      {"partial line longer than one read", whole + std::string(200000, 'p'), whole},
  };
  for (const Case& c : cases) {
    WriteFileOrDie(dir_.Path("events.log"), c.content);
    size_t notices_before = notices_->writes().size();
    {
      auto file = Make("events.log");
      ExpectWritten(file->Write(Line(2, 1000)), 1000);
    }
    EXPECT_EQ(ReadFileOrDie(dir_.Path("events.log")), c.kept + Line(2, 1000)) << c.name;
    std::vector<std::string> notices = notices_->writes();
    notices.erase(notices.begin(), notices.begin() + static_cast<long>(notices_before));
    if (c.kept == c.content) {
      EXPECT_THAT(notices, IsEmpty()) << c.name;
    } else {
      EXPECT_THAT(notices, ElementsAre(common::StringPrintf(
                               "Removed an incomplete last line of %zu bytes from %s\n",
                               c.content.size() - c.kept.size(), dir_.Path("events.log").c_str())))
          << c.name;
    }
    EXPECT_THAT(Backups(), IsEmpty()) << c.name;
  }
}

}  // namespace
}  // namespace output
