#include "emit/handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "common/descriptors.h"
#include "tests/support/temp_dir.h"

namespace emit {
namespace {

constexpr char kRest[] = ", \"serviceType\":\"DATAHUB\"}";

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
  const std::string missing = dir.Path("heartbeat-emitter");
  char name[] = "heartbeat-generator";
  char* argv[] = {name, nullptr};

  for (int flags : {-1, 0, FD_CLOEXEC}) {  // -1: nothing at kHandoverFd
    SCOPED_TRACE(flags);
    if (flags >= 0) {
      PutOnHandoverFd("inherited");
      fcntl(kHandoverFd, F_SETFD, flags);
    }
    const int before = OpenDescriptorCount();

    common::Status status = ExecEmitter(missing, argv, record);

    EXPECT_EQ(status.message(), "execve " + missing + ": no such file or directory");
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_EQ(fcntl(kHandoverFd, F_GETFD), flags);
    if (flags >= 0) {
      char text[16] = {};
      EXPECT_EQ(pread(kHandoverFd, text, sizeof text, 0), 9);
      EXPECT_STREQ(text, "inherited");
      close(kHandoverFd);
    }
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGTERM));
    EXPECT_FALSE(sigismember(&mask, SIGINT));
  }
}

TEST(CheckEmitterTest, ReportsAsTheExecWould) {
  test_support::TempDir dir;
  EXPECT_EQ(CheckEmitter(dir.Path("missing")).message(),
            "execve " + dir.Path("missing") + ": no such file or directory");
  EXPECT_TRUE(CheckEmitter("/bin/true").ok());
}

TEST(TakeHandedRecordTest, ReadsAndClosesTheHandedDescriptor) {
  SteadyStateSettings settings;
  settings.period_seconds = 5;
  settings.output.path = "/x/events.log";
  PutOnHandoverFd(EncodeHandoverRecord(settings, event::EventLine::FromRest(kRest).value()));

  common::Result<HandoverRecord> record = TakeHandedRecord();

  ASSERT_TRUE(record.ok()) << record.status().message();
  EXPECT_EQ(record->settings.period_seconds, 5);
  EXPECT_EQ(record->settings.output.path, "/x/events.log");
  EXPECT_EQ(fcntl(kHandoverFd, F_GETFD), -1);

  EXPECT_EQ(TakeHandedRecord().status().message(),
            "heartbeat-emitter: no hand-over record: stat descriptor 8: bad file descriptor");
  PutOnHandoverFd("--period 60");
  EXPECT_EQ(TakeHandedRecord().status().message(), "heartbeat-emitter: not a hand-over record");
}

}  // namespace
}  // namespace emit
