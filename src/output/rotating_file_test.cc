#include "output/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

TEST_F(RotatingFileTest, ExistingFileThatCannotBeOpenedIsMovedAside) {
  // A socket can be looked up but never opened for appending, even by root.
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = dir_.Path("events.log");
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(sock);
  mode_t socket_mode = ModeOf(path);

  auto file = Make("events.log");
  ExpectWritten(file->Write("line\n"), 5);

  ASSERT_THAT(Backups(), ElementsAre("events-2024-01-31T13-45-00.123.log"));
  EXPECT_TRUE(std::filesystem::is_socket(dir_.Path(Backups()[0])));
  EXPECT_EQ(ReadFileOrDie(path), "line\n");
  EXPECT_EQ(ModeOf(path), socket_mode);  // the replacement takes the old mode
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

TEST_F(RotatingFileTest, RemovedFileKeepsReceivingLinesThroughTheOpenHandle) {
  auto file = Make("events.log");
  ExpectWritten(file->Write("one\n"), 4);
  ASSERT_EQ(link(dir_.Path("events.log").c_str(), dir_.Path("witness").c_str()), 0);
  ASSERT_EQ(unlink(dir_.Path("events.log").c_str()), 0);

  ExpectWritten(file->Write("two\n"), 4);

  EXPECT_FALSE(std::filesystem::exists(dir_.Path("events.log")));
  EXPECT_EQ(ReadFileOrDie(dir_.Path("witness")), "one\ntwo\n");
}

TEST_F(RotatingFileTest, DirectoryInPlaceOfTheOpenFileIsReportedAtRotation) {
  auto file = Make("events.log");
  ExpectWritten(file->Write(Line(0, 1000)), 1000);
  ASSERT_EQ(link(dir_.Path("events.log").c_str(), dir_.Path("witness").c_str()), 0);
  std::filesystem::remove(dir_.Path("events.log"));
  std::filesystem::create_directory(dir_.Path("events.log"));

  for (int i = 1; i < 1048; ++i) ExpectWritten(file->Write(Line(i, 1000)), 1000);
  std::string error =
      "can't open new logfile: open " + dir_.Path("events.log") + ": is a directory";
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(file->Write(Line(1048, 1000)).status.message(), error);
  }

  EXPECT_EQ(ReadFileOrDie(dir_.Path("witness")).size(), 1048u * 1000u);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Path("events.log")));
  EXPECT_THAT(Backups(), IsEmpty());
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
// rename and the creation of the new file. The hook below does it at the
// last moment it can: it also leaves the backup name as a second link to the
// same symbolic link, so the rename has nothing to move.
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

  common::WriteResult first = file->Write(Line(0, 1000));
  common::WriteResult second = file->Write(Line(1, 1000));

  EXPECT_EQ(first.status.message(), "open " + path + ": file exists");
  EXPECT_EQ(second.status.message(),
            "can't open new logfile: open " + path + ": too many levels of symbolic links");
  EXPECT_EQ(ReadFileOrDie(victim), "precious\n");
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

// A write that a full disk (here: the file size limit) cuts short leaves
// nothing of its line behind, and the next line starts on a line boundary.
TEST_F(RotatingFileTest, LineCutShortIsRemovedAgain) {
  auto file = Make("events.log");
  ExpectWritten(file->Write(Line(0, 1000)), 1000);
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit limit{}, saved_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  limit = saved_limit;
  limit.rlim_cur = 1500;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

  common::WriteResult cut = file->Write(Line(1, 1000));

  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &saved, nullptr), 0);
  EXPECT_EQ(cut.written, 0u);
  EXPECT_EQ(cut.status.message(), "write " + dir_.Path("events.log") + ": file too large");
  EXPECT_EQ(ReadFileOrDie(dir_.Path("events.log")), Line(0, 1000));

  ExpectWritten(file->Write(Line(2, 1000)), 1000);
  EXPECT_EQ(ReadFileOrDie(dir_.Path("events.log")), Line(0, 1000) + Line(2, 1000));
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
