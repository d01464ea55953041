/*
 * Drives a SpaceReservation on a real temporary file and compares the blocks and size fstat
 * reports after each step. Start has to precede MakeRoom, which reserves nothing until a regular
 * file has been noted. No byte is written, so the blocks counted come from reservations.
 */
#include "output/space_reservation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace output {
namespace {

struct stat StatOf(int fd) {
  struct stat info {};
  EXPECT_EQ(fstat(fd, &info), 0);
  return info;
}

int64_t AllocatedBytes(int fd) { return static_cast<int64_t>(StatOf(fd).st_blocks) * 512; }

// The reservation never reaches past the file's size limit, whatever the
// chunk, and is given back without changing the file's size.
TEST(SpaceReservationTest, ReservesAheadUpToTheLimitAndGivesItBack) {
  test_support::TempDir dir;
  const std::string path = dir.Path("events.log");
  common::UniqueFd file(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  // One and a half chunks, 98304 bytes, so the second reservation is cut short: from 65536 a whole
  // chunk would end at 131072, which the EXPECT_LT bound below excludes.
  constexpr int64_t kMaxBytes = 3 * SpaceReservation::kChunk / 2;
  SpaceReservation space(path, kMaxBytes);
  space.Start(StatOf(file.get()), 0);

  ASSERT_TRUE(space.MakeRoom(file.get(), 0, 100).ok());
  // MakeRoom also succeeds where fallocate is unsupported, so zero blocks is the sign to skip.
  if (AllocatedBytes(file.get()) == 0) GTEST_SKIP() << "this file system reserves nothing";
  EXPECT_GE(AllocatedBytes(file.get()), SpaceReservation::kChunk);
  ASSERT_TRUE(space.MakeRoom(file.get(), SpaceReservation::kChunk, 100).ok());
  EXPECT_GE(AllocatedBytes(file.get()), kMaxBytes);
  EXPECT_LT(AllocatedBytes(file.get()), kMaxBytes + SpaceReservation::kChunk / 2);
  EXPECT_EQ(StatOf(file.get()).st_size, 0);

  ReleaseBlocksBeyondEnd(path, StatOf(file.get()));
  EXPECT_EQ(AllocatedBytes(file.get()), 0);
  EXPECT_EQ(StatOf(file.get()).st_size, 0);
}

}  // namespace
}  // namespace output
