/*
 * Exercises the hand-over on the test process's own descriptors, without a successful exec.
 * ExecEmitter is given a file that cannot be executed, so that it returns and its restoring of the
 * process can be observed; TakeHandedRecord reads memory files that PutOnHandoverFd places at
 * kHandoverFd. That descriptor number is shared by the tests, so each one has to leave it closed.
 */
#include "emit/handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/descriptors.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace emit {
namespace {

constexpr char kRest[] = ", \"serviceType\":\"DATAHUB\"}";

// The count includes ".", ".." and the descriptor opendir itself uses. These are the same in every
// call, so only the difference between two counts means anything.
int OpenDescriptorCount() {
  int count = 0;
  DIR* fds = opendir("/proc/self/fd");
  while (readdir(fds) != nullptr) ++count;
  closedir(fds);
  return count;
}

// A memory file holding `text`, at kHandoverFd.
void PutOnHandoverFd(const std::string& text) {
  int fd = memfd_create("test", 0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(common::WriteAll(fd, text, "test").ok());
  // dup2 shares the file offset with the original, so without rewinding a reader at kHandoverFd
  // would start at the end and find nothing.
  lseek(fd, 0, SEEK_SET);
  ASSERT_EQ(dup2(fd, kHandoverFd), kHandoverFd);
  close(fd);
}

// A failed exec leaves the process as it was: the stop signals unblocked,
// no memory file left open, and a descriptor that was at kHandoverFd back
// there with its close-on-exec flag.
TEST(ExecEmitterTest, AFailedExecLeavesTheProcessAsItWas) {
  test_support::TempDir dir;
  SteadyStateSettings settings;
  settings.period_seconds = 60;
  const std::string record =
      EncodeHandoverRecord(settings, event::EventLine::FromRest(kRest).value());
  // Runnable by its mode, but no program: the exec fails.
  const std::string garbage = dir.Path("heartbeat-emitter");
  // Neither a binary nor a script with "#!", so the kernel answers ENOEXEC, the "exec format
  // error" expected below.
  test_support::WriteFileOrDie(garbage, "not a program\n");
  ASSERT_EQ(chmod(garbage.c_str(), 0755), 0);
  common::Result<Emitter> emitter = OpenEmitter(garbage);
  ASSERT_TRUE(emitter.ok()) << emitter.status().message();
  char name[] = "heartbeat-generator";
  char* argv[] = {name, nullptr};

  // The other two values are the descriptor flags an inherited file has: kept across an exec, or
  // closed by it.
  for (int flags : {-1, 0, FD_CLOEXEC}) {  // -1: nothing at kHandoverFd
    SCOPED_TRACE(flags);
    if (flags >= 0) {
      PutOnHandoverFd("inherited");
      fcntl(kHandoverFd, F_SETFD, flags);
    }
    // Taken after the inherited file is in place, so that it is part of both counts.
    const int before = OpenDescriptorCount();

    common::Status status = ExecEmitter(*emitter, argv, record);

    EXPECT_EQ(status.message(), "execve " + garbage + ": exec format error");
    EXPECT_EQ(OpenDescriptorCount(), before);
    // With nothing there F_GETFD returns -1, so this one comparison covers all three passes.
    EXPECT_EQ(fcntl(kHandoverFd, F_GETFD), flags);
    if (flags >= 0) {
      char text[16] = {};
      // "inherited" is nine bytes, and the zeroed buffer ends the string for the comparison after
      // it. This shows that the original file is back, not merely some open descriptor.
      EXPECT_EQ(pread(kHandoverFd, text, sizeof text, 0), 9);
      EXPECT_STREQ(text, "inherited");
      close(kHandoverFd);
    }
    // With a null set the call changes nothing and only reads the current mask.
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGTERM));
    EXPECT_FALSE(sigismember(&mask, SIGINT));
  }
}

TEST(OpenEmitterTest, ReportsAsTheExecWould) {
  test_support::TempDir dir;
  EXPECT_EQ(OpenEmitter(dir.Path("missing")).status().message(),
            "execve " + dir.Path("missing") + ": no such file or directory");
  const std::string not_runnable = dir.Path("not-runnable");
  test_support::WriteFileOrDie(not_runnable, "");
  // No execute bit for anyone, which is refused even to root, so the result does not depend on who
  // runs the test.
  ASSERT_EQ(chmod(not_runnable.c_str(), 0644), 0);
  EXPECT_EQ(OpenEmitter(not_runnable).status().message(),
            "execve " + not_runnable + ": permission denied");

  common::Result<Emitter> emitter = OpenEmitter("/bin/true");
  ASSERT_TRUE(emitter.ok()) << emitter.status().message();
  EXPECT_EQ(emitter->path, "/bin/true");
  // Out of the record's way and never inherited.
  EXPECT_GT(emitter->file.get(), kHandoverFd);
  EXPECT_EQ(fcntl(emitter->file.get(), F_GETFD), FD_CLOEXEC);
}

TEST(TakeHandedRecordTest, ReadsAndClosesTheHandedDescriptor) {
  SteadyStateSettings settings;
  settings.period_seconds = 5;
  settings.output.path = "/x/events.log";
  PutOnHandoverFd(EncodeHandoverRecord(settings, event::EventLine::FromRest(kRest).value()));

  HandedRecord handed = TakeHandedRecord();

  ASSERT_TRUE(handed.record.ok()) << handed.record.status().message();
  EXPECT_EQ(handed.record->settings.period_seconds, 5);
  EXPECT_EQ(handed.record->settings.output.path, "/x/events.log");
  // -1 means that the descriptor is closed. The next test relies on this when it begins with
  // nothing at kHandoverFd.
  EXPECT_EQ(fcntl(kHandoverFd, F_GETFD), -1);
}

// A record of another format is refused with a status that a restart
// mends; anything else with 1.
TEST(TakeHandedRecordTest, RefusesWhatItDoesNotRead) {
  HandedRecord handed = TakeHandedRecord();
  EXPECT_EQ(handed.record.status().message(),
            "heartbeat-emitter: no hand-over record: stat descriptor 8: bad file descriptor");
  EXPECT_EQ(handed.refusal_exit_status, 1);

  PutOnHandoverFd("--period 60");
  handed = TakeHandedRecord();
  EXPECT_EQ(handed.record.status().message(), "heartbeat-emitter: not a hand-over record");
  EXPECT_EQ(handed.refusal_exit_status, 1);

  // The header is readable and of this format, and its package version is not compared, so
  // decoding goes on and fails at the missing path field. That is a broken record, hence 1.
  PutOnHandoverFd("heartbeat-handover 1 1.0.0\nperiod 2\n60\n");
  handed = TakeHandedRecord();
  EXPECT_EQ(handed.refusal_exit_status, 1);

  // The same fields under format 2: only the header differs, and with it the exit status.
  PutOnHandoverFd("heartbeat-handover 2 9.0.0\nperiod 2\n60\n");
  handed = TakeHandedRecord();
  EXPECT_THAT(handed.record.status().message(),
              ::testing::StartsWith("heartbeat-emitter: hand-over record of format 2 from "
                                    "heartbeat-generator 9.0.0, but this emitter"));
  EXPECT_EQ(handed.refusal_exit_status, kOtherFormatExitStatus);
}

}  // namespace
}  // namespace emit
