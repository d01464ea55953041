/*
 * Checks both halves of the hand-over inside one process: arguments that are built must parse back
 * to the same settings and line, faulty command lines must give exact messages, and a failed exec
 * must leave descriptors and signal mask as they were. Lines come from real descriptors on
 * temporary files, because parsing reads and closes the one it is given. The exec is aimed at a
 * path that does not exist, as a successful one would replace the test process.
 */
#include "emit/handoff.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace emit {
namespace {

constexpr char kRest[] = ", \"serviceType\":\"DATAHUB\"}";

// A descriptor above the standard streams open on a file holding `text`.
int OpenOn(const test_support::TempDir& dir, const std::string& text) {
  // Numbers the files, so that a second call on the same directory does not overwrite a file an
  // earlier descriptor still reads.
  static int files = 0;
  const std::string path = dir.Path("line" + std::to_string(++files));
  test_support::WriteFileOrDie(path, text);
  // Yields the lowest free number from 10 up, well inside the range --line-fd accepts.
  int fd = fcntl(open(path.c_str(), O_RDONLY), F_DUPFD_CLOEXEC, 10);
  EXPECT_GE(fd, 10);
  return fd;
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(EmitterArgumentsTest, ParseGivesBackWhatWasHandedAndClosesTheLine) {
  test_support::TempDir dir;
  EmitterSettings settings;
  // The period and the megabytes sit exactly on their upper limits, and the negative backup count
  // shows that this option has no lower bound of its own.
  settings.period_seconds = 9223372036;
  settings.output.path = "-dir with space/events.log";  // any text, even an option's look
  settings.output.max_megabytes = 8796093022207;
  settings.output.backups_to_keep = -3;
  const int fd = OpenOn(dir, kRest);

  common::Result<EmitterStart> start = ParseEmitterArguments(EmitterArguments(settings, fd));

  ASSERT_TRUE(start.ok()) << start.status().message();
  EXPECT_EQ(start->settings.period_seconds, settings.period_seconds);
  EXPECT_EQ(start->settings.output.path, settings.output.path);
  EXPECT_EQ(start->settings.output.max_megabytes, settings.output.max_megabytes);
  EXPECT_EQ(start->settings.output.backups_to_keep, settings.output.backups_to_keep);
  EXPECT_EQ(start->line.rest(), kRest);
  EXPECT_FALSE(IsOpen(fd));
}

TEST(EmitterArgumentsTest, RefusesACommandLineItDidNotMake) {
  test_support::TempDir dir;
  const int fd = OpenOn(dir, kRest);
  const std::string line_fd = std::to_string(fd);
  const std::vector<std::string> good = {"--period",        "60",   "--path",    "/x",
                                         "--max-megabytes", "1",    "--backups", "2",
                                         "--line-fd",       line_fd};
  // Most of these command lines also lack options, yet report something else: the missing ones are
  // looked for only after every pair has been parsed. The period of 60 followed by --bogus thus
  // fails on --bogus.
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{}, "heartbeat-emitter: missing argument --period"},
      {{"--period", "60", "--bogus", "1"}, "heartbeat-emitter: unknown argument \"--bogus\""},
      {{"--period", "60", "--period", "60"}, "heartbeat-emitter: repeated argument --period"},
      {{"--period"}, "heartbeat-emitter: missing value of --period"},
      {{"--period", "0"},
       "heartbeat-emitter: --period \"0\": expected an integer from 1 to 9223372036"},
      {{"--period", "1e3"},
       "heartbeat-emitter: --period \"1e3\": expected an integer from 1 to 9223372036"},
      {{"--max-megabytes", "0"},
       "heartbeat-emitter: --max-megabytes \"0\": expected an integer from 1 to 8796093022207"},
      {{"--line-fd", "1"},
       "heartbeat-emitter: --line-fd \"1\": expected an integer from 3 to 2147483647"},
      {{"--path", ""}, "heartbeat-emitter: empty --path"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseEmitterArguments(c.arguments).status().message(), c.message);
  }
  EXPECT_TRUE(IsOpen(fd));  // nothing read before the whole command line is good

  // A descriptor that does not hold the end of an encoded event.
  std::vector<std::string> arguments = good;
  // This is a whole line with its opening brace, so the read succeeds and the refusal comes from
  // FromRest.
  arguments.back() = std::to_string(OpenOn(dir, "{\"id\":\"x\"}\n"));
  EXPECT_EQ(ParseEmitterArguments(arguments).status().message(),
            "heartbeat-emitter: the event text is not the end of an encoded event");
  // In range as a number but not open, so parsing gets as far as reading the descriptor and fails
  // there.
  arguments.back() = "999";
  EXPECT_EQ(ParseEmitterArguments(arguments).status().message(),
            "heartbeat-emitter: stat event descriptor 999: bad file descriptor");
  // Has to be the last use of `good`, since a successful parse closes its descriptor.
  EXPECT_TRUE(ParseEmitterArguments(good).ok());
}

// Counts directory entries, including "." and ".." and the descriptor opendir itself holds. These
// add the same amount to each call, so only the difference between two results has a meaning.
int OpenDescriptorCount() {
  int count = 0;
  DIR* fds = opendir("/proc/self/fd");
  while (readdir(fds) != nullptr) ++count;
  closedir(fds);
  return count;
}

// A failed exec leaves the process as it was: the stop signals unblocked,
// the memory file closed.
TEST(ExecEmitterTest, AFailedExecLeavesTheProcessAsItWas) {
  test_support::TempDir dir;
  EmitterSettings settings;
  settings.period_seconds = 60;
  settings.output.path = dir.Path("events.log");
  const int before = OpenDescriptorCount();
  const std::string missing = dir.Path("heartbeat-emitter");

  common::Status status = ExecEmitter(missing, "heartbeat-generator", settings,
                                      event::EventLine::FromRest(kRest).value());

  // The reason must be the one execve gave, although the signal mask is restored before the
  // message is made.
  EXPECT_EQ(status.message(), "execve " + missing + ": no such file or directory");
  EXPECT_EQ(OpenDescriptorCount(), before);
  sigset_t mask;
  // With a null new set this only reads the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGTERM));
  EXPECT_FALSE(sigismember(&mask, SIGINT));
}

}  // namespace
}  // namespace emit
