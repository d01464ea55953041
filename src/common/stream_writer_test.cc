#include "common/stream_writer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"

namespace common {
namespace {

constexpr int kPage = 4096;

// A pipe whose write end stands for standard output; its buffer is one page,
// so a test fills it with a few lines.
class StalledPipe : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds_[1], F_SETPIPE_SZ, kPage), kPage);
  }
  void TearDown() override {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  // Everything the pipe holds now.
  std::string Drain() {
    std::string all;
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    char buffer[kPage];
    ssize_t n;
    while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) all.append(buffer, n);
    return all;
  }
  int fds_[2] = {-1, -1};
};

std::string Line(char fill, size_t length) { return std::string(length - 1, fill) + "\n"; }

TEST_F(StalledPipe, LeavesOutWhatAFullPipeCannotTakeWithoutBlockingOrTearing) {
  StreamWriter writer(fds_[1], "/dev/stdout", {.wait_ms = 20});
  const std::string first = Line('a', 3000);
  EXPECT_EQ(writer.Write(first).written, first.size());
  // No room for a second line: left out, after a bounded wait.
  WriteResult second = writer.Write(Line('b', 3000));
  EXPECT_EQ(second.written, 0u);
  EXPECT_EQ(second.status.message(), "write /dev/stdout: resource temporarily unavailable");
  // The inherited description stays blocking: other holders of the pipe
  // must not see its mode change.
  EXPECT_EQ(fcntl(fds_[1], F_GETFL) & O_NONBLOCK, 0);

  EXPECT_EQ(Drain(), first);
  const std::string third = Line('c', 100);
  EXPECT_EQ(writer.Write(third).written, third.size());
  EXPECT_EQ(Drain(), third);
}

TEST_F(StalledPipe, FinishesAPartlyWrittenLineBeforeAnyOther) {
  StreamWriter writer(fds_[1], "/dev/stdout", {.wait_ms = 20});
  const std::string longer = Line('a', 3 * kPage);  // more than the pipe holds
  EXPECT_EQ(writer.Write(longer).written, longer.size());
  // The rest of the long line is still pending: this one is left out.
  EXPECT_FALSE(writer.Write(Line('b', 10)).status.ok());
  std::string seen = Drain();
  // Each write flushes what room allows; the pending rest goes first.
  const std::string last = Line('c', 10);
  for (int i = 0; i < 8 && seen.size() < longer.size() + last.size(); ++i) {
    writer.Write(last);
    seen += Drain();
  }
  EXPECT_EQ(seen.substr(0, longer.size()), longer);
  EXPECT_EQ(seen.substr(longer.size()), last);
}

// A line longer than PIPE_BUF is started only where the pipe's room takes
// it whole; one that got in part (longer than the whole pipe) finishes
// within FinishLine's time once the reader reads.
TEST(StreamWriterRoomTest, StartsNoLineThatThePipeCannotTakeWhole) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 4 * kPage), 4 * kPage);
  StreamWriter writer(fds[1], "/dev/stdout", {.wait_ms = 20});
  const std::string first = Line('a', 5000), second = Line('b', 5000);
  EXPECT_EQ(writer.Write(first).written, first.size());
  // Two pages free by the bytes, but maybe not by the pages they sit in.
  WriteResult refused = writer.Write(second);
  EXPECT_EQ(refused.written, 0u);
  EXPECT_EQ(refused.status.message(), "write /dev/stdout: resource temporarily unavailable");
  EXPECT_TRUE(writer.FinishLine(0));  // nothing left over
  std::string seen(2 * first.size(), '\0');
  ASSERT_EQ(read(fds[0], seen.data(), seen.size()), static_cast<ssize_t>(first.size()));
  EXPECT_EQ(writer.Write(second).written, second.size());
  close(fds[0]);
  close(fds[1]);
}

TEST_F(StalledPipe, FinishLineWaitsBoundedForTheRestOfALine) {
  StreamWriter writer(fds_[1], "/dev/stdout", {.wait_ms = 20});
  const std::string longer = Line('a', 3 * kPage);  // more than the pipe holds
  EXPECT_EQ(writer.Write(longer).written, longer.size());
  EXPECT_FALSE(writer.FinishLine(30));  // nobody reads
  std::string seen = Drain();
  for (int i = 0; i < 8 && seen.size() < longer.size(); ++i) {
    writer.FinishLine(30);
    seen += Drain();
  }
  EXPECT_EQ(seen, longer);
  EXPECT_TRUE(writer.FinishLine(0));
}

TEST(StreamWriterTest, SocketStalledAndClosedStreams) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  StreamWriter socket_writer(pair[0], "/dev/stdout", {.wait_ms = 10});
  const std::string line = Line('s', 1000);
  WriteResult result;
  int taken = 0;
  // A socket never read fills up; after that each line is left out at once.
  for (int i = 0; i < 10000 && (result = socket_writer.Write(line)).status.ok(); ++i) ++taken;
  EXPECT_GT(taken, 0);
  EXPECT_EQ(result.status.message(), "write /dev/stdout: resource temporarily unavailable");
  EXPECT_EQ(fcntl(pair[0], F_GETFL) & O_NONBLOCK, 0);
  close(pair[0]);
  close(pair[1]);

  int closed = open("/dev/null", O_WRONLY | O_CLOEXEC);
  close(closed);
  StreamWriter closed_writer(closed, "/dev/stdout");
  EXPECT_EQ(closed_writer.Write("x\n").status.message(), "write /dev/stdout: bad file descriptor");
}

}  // namespace
}  // namespace common
