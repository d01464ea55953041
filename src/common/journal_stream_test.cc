/*
 * Checks the detection against real descriptors, a pipe and /dev/null, with the variable supplied
 * through a fake environment, and the prefixing by comparing plain strings.
 */
#include "common/journal_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/fake_environment.h"

namespace common {
namespace {

TEST(JournalStreamTest, OnlyTheNamedDeviceAndInodeIsTheJournal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct stat info;
  ASSERT_EQ(fstat(fds[1], &info), 0);
  const std::string named = std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
                            std::to_string(static_cast<unsigned long long>(info.st_ino));
  EXPECT_TRUE(IsJournalStream(test_support::FakeEnvironment{{"JOURNAL_STREAM", named}}, fds[1]));

  int other = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // The well-formed value is tried on the other descriptor, so only the identity differs; the rest
  // are tried on the pipe itself, so text before or after a correct pair is enough to refuse it.
  for (const std::string& value :
       {named, std::string(""), std::string(":"), std::string("1:x"), named + "x", "x" + named}) {
    const int fd = value == named ? other : fds[1];
    EXPECT_FALSE(IsJournalStream(test_support::FakeEnvironment{{"JOURNAL_STREAM", value}}, fd))
        << value;
  }
  EXPECT_FALSE(IsJournalStream(test_support::FakeEnvironment{}, fds[1]));
  close(other);
  close(fds[0]);
  close(fds[1]);
}

TEST(JournalStreamTest, EachLineGetsTheLevelsSyslogPriority) {
  EXPECT_EQ(WithJournalPriority(Level::kError, "a\n"), "<3>a\n");
  // A blank line gets its own prefix, but the end of text after the last newline starts no further
  // line.
  EXPECT_EQ(WithJournalPriority(Level::kWarning, "a\n\n"), "<4>a\n<4>\n");
  EXPECT_EQ(WithJournalPriority(Level::kInfo, "a\nb"), "<6>a\n<6>b");
  EXPECT_EQ(WithJournalPriority(Level::kInfo, ""), "");
}

}  // namespace
}  // namespace common
