#include "output/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/strings.h"
#include "output/test_dir.h"

namespace output {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kMiB = RotatingFile::kBytesPerMegabyte;

// A clock that starts at 2024-01-31 13:45:00.123456 UTC and moves one second
// on at every reading, so that each rotation gets a name of its own.
class FakeClock {
 public:
  std::function<std::chrono::system_clock::time_point()> AsFunction() {
    return [now = now_] {
      auto time = *now;
      *now += 1s;
      return time;
    };
  }

 private:
  std::shared_ptr<std::chrono::system_clock::time_point> now_ =
      std::make_shared<std::chrono::system_clock::time_point>(
          sys_days(std::chrono::year(2024) / 1 / 31) + 13h + 45min + 123456us);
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
  void SetUp() override { saved_umask_ = umask(022); }
  void TearDown() override { umask(saved_umask_); }

  std::unique_ptr<RotatingFile> Make(const std::string& name, int64_t backups_to_keep = 0) {
    return std::make_unique<RotatingFile>(RotatingFile::Options{.path = dir_.Path(name),
                                                                .max_megabytes = 1,
                                                                .backups_to_keep = backups_to_keep,
                                                                .now = clock_.AsFunction()});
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

  TestDir dir_;
  FakeClock clock_;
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
  EXPECT_EQ(ReadFile(dir_.Path("a/b/events.log")), "first\nsecond\n");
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
  EXPECT_EQ(ReadFile(dir_.Path("events-2024-01-31T13-45-00.123.log")), full);
  EXPECT_EQ(ReadFile(dir_.Path("events.log")), Line(1048, 1000));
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
    WriteFile(dir_.Path("events.log"), existing);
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
      EXPECT_EQ(ReadFile(dir_.Path(backups[0])), joined) << c.existing;
      EXPECT_EQ(ReadFile(dir_.Path("events.log")), fresh) << c.existing;
      std::filesystem::remove(dir_.Path(backups[0]));
    } else {
      EXPECT_THAT(backups, IsEmpty()) << c.existing;
      EXPECT_EQ(ReadFile(dir_.Path("events.log")), joined) << c.existing;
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

  WriteFile(dir_.Path("events.log"), "kept\n");
  auto file = Make("events.log");
  ExpectWritten(file->Write("one\n"), 4);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(file->Write(too_long).status.message(),
              "write length 1048577 exceeds maximum file size 1048576");
  }
  EXPECT_EQ(ReadFile(dir_.Path("events.log")), "kept\none\n");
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
  EXPECT_EQ(ReadFile(path), "line\n");
  EXPECT_EQ(ModeOf(path), socket_mode);  // the replacement takes the old mode
}

TEST_F(RotatingFileTest, OpenFailuresAreReportedOnEveryWrite) {
  WriteFile(dir_.Path("plain"), "");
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
  EXPECT_EQ(ReadFile(dir_.Path("witness")), "one\ntwo\n");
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

  EXPECT_EQ(ReadFile(dir_.Path("witness")).size(), 1048u * 1000u);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Path("events.log")));
  EXPECT_THAT(Backups(), IsEmpty());
}

TEST_F(RotatingFileTest, FirstWriteStartsTheCleanUp) {
  for (int second = 1; second <= 5; ++second) {
    WriteFile(dir_.Path(common::StringPrintf("events-2023-06-01T00-00-%02d.000.log", second)), "");
  }
  WriteFile(dir_.Path("events-old.log"), "");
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
    std::string content = ReadFile(dir_.Path(name));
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
  const char* saved = std::getenv("TMPDIR");
  std::string saved_value = saved ? saved : "";
  setenv("TMPDIR", dir_.path().c_str(), 1);
  std::string invocation = std::filesystem::path(program_invocation_name).filename().string();
  {
    RotatingFile file(RotatingFile::Options{.path = ""});
    EXPECT_EQ(file.filename(), dir_.Path(invocation + "-events.log"));
    ExpectWritten(file.Write("line\n"), 5);
  }
  if (saved) {
    setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(ReadFile(dir_.Path(invocation + "-events.log")), "line\n");
}

}  // namespace
}  // namespace output
