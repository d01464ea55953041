/*
 * Reads files of several kinds and sizes through ReadFile and moves descriptors with
 * KeepAboveStdio, checking contents, error texts and descriptor flags. The read tests work in
 * temporary directories; the last test replaces the process's own standard input and has to put it
 * back.
 */
#include "common/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace common {
namespace {

TEST(ReadFileTest, ReadsRegularFilesUpToTheLimit) {
  test_support::TempDir dir;
  test_support::WriteFileOrDie(dir.Path("empty"), "");
  test_support::WriteFileOrDie(dir.Path("ten"), "0123456789");
  test_support::WriteFileOrDie(dir.Path("eleven"), "0123456789a");
  ASSERT_EQ(symlink("ten", dir.Path("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    // The content when the read succeeds, otherwise the full error message. The limit is 10 bytes,
    // so "ten" just fits and "eleven" is one over.
    std::string content_or_error;
  } cases[] = {
      {dir.Path("empty"), ""},
      {dir.Path("ten"), "0123456789"},
      {dir.Path("link"), "0123456789"},
      {dir.Path("eleven"), "read " + dir.Path("eleven") + ": larger than 10 bytes"},
      {dir.Path("missing"), "open " + dir.Path("missing") + ": no such file or directory"},
      {dir.path(), "read " + dir.path() + ": is a directory"},
      // Without a writer, a blocking open of a FIFO would never return.
      {dir.Path("fifo"), "read " + dir.Path("fifo") + ": not a regular file"},
      // Endless: read whole, it would exhaust memory.
      {"/dev/zero", "read /dev/zero: not a regular file"},
  };
  for (const Case& c : cases) {
    Result<std::string> read = ReadFile(c.path, 10);
    EXPECT_EQ(read.ok() ? *read : read.status().message(), c.content_or_error) << c.path;
  }
}

TEST(ReadFileTest, DefaultLimitIsSixteenMebibytes) {
  test_support::TempDir dir;
  for (off_t size : {off_t{kMaxReadFileBytes}, off_t{kMaxReadFileBytes + 1}}) {
    const std::string path = dir.Path("sparse" + std::to_string(size));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the size without writing data, so on a file system with sparse files 16 MiB take next
    // to no disk space.
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    Result<std::string> read = ReadFile(path);
    if (size == off_t{kMaxReadFileBytes}) {
      ASSERT_TRUE(read.ok()) << read.status().message();
      EXPECT_EQ(read->size(), kMaxReadFileBytes);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.status().message(), "read " + path + ": larger than 16777216 bytes");
    }
  }
}

TEST(KeepAboveStdioTest, MovesOnlyStandardNumbers) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(KeepAboveStdio(fds[0]), fds[0]);
  EXPECT_EQ(KeepAboveStdio(-1), -1);
  // Standard input replaced by the pipe's write end: moved above 2, 0 closed.
  const int saved_stdin = dup(STDIN_FILENO);
  // dup2 leaves close-on-exec off on descriptor 0, so the flag found on the moved one was set by
  // KeepAboveStdio.
  ASSERT_EQ(dup2(fds[1], STDIN_FILENO), STDIN_FILENO);
  int moved = KeepAboveStdio(STDIN_FILENO);
  EXPECT_GT(moved, STDERR_FILENO);
  // F_GETFD fails on a closed number, which shows that 0 was given up.
  EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFD), -1);
  EXPECT_EQ(fcntl(moved, F_GETFD), FD_CLOEXEC);
  // Later tests in this process get their standard input back.
  dup2(saved_stdin, STDIN_FILENO);
  for (int fd : {saved_stdin, moved, fds[0], fds[1]}) close(fd);
}

}  // namespace
}  // namespace common
