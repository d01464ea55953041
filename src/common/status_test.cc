/*
 * Checks both states of Status and Result, and that reading a failed Result's value kills the
 * process with its message.
 */
#include "common/status.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(StatusTest, OkAndError) {
  EXPECT_TRUE(Status().ok());
  EXPECT_EQ(Status().message(), "");
  Status error = Status::Error("open /x: no such file or directory");
  EXPECT_FALSE(error.ok());
  EXPECT_EQ(error.message(), "open /x: no such file or directory");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<std::string> value = std::string("text");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "text");
  EXPECT_EQ(value->size(), 4u);
  // Selects the rvalue overload, which can move the string out, so it comes last for this Result.
  EXPECT_EQ(std::move(value).value(), "text");

  Result<std::string> error = Status::Error("bad");
  EXPECT_FALSE(error.ok());
  EXPECT_EQ(error.status().message(), "bad");
}

TEST(ResultDeathTest, ReadingTheValueOfAnErrorAborts) {
  Result<std::string> error = Status::Error("no config");
  // The statement runs in a child process, so error can be used again below.
  EXPECT_DEATH(error.value(), "^Result value read from an error: no config\n");
  EXPECT_DEATH(*error, "no config");
  EXPECT_DEATH(error->size(), "no config");
  const Result<std::string>& constant = error;
  EXPECT_DEATH(constant.value(), "no config");
}

}  // namespace
}  // namespace common
