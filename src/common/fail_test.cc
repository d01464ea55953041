#include "common/fail.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(FailDeathTest, PrintsTheMessageAndTheFailureLineThenExits1) {
  struct Case {
    const char* path;
    const char* expected_stderr;
  } cases[] = {
      {"/etc/hb.ini", "^File /etc/hb.ini not found\n"},
      // The arguments are data: a percent sign in them is printed as it is.
      {"/tmp/%d%s", "^File /tmp/%d%s not found\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        fail("File %s not found", c.path), testing::ExitedWithCode(1),
        std::string(c.expected_stderr) + "\\[[0-9]+\\] Metering heartbeat generator failed.\n$")
        << c.path;
  }
}

TEST(FailDeathTest, FailWithStatusEndsWithThatStatus) {
  EXPECT_EXIT(failWithStatus(75, "restart %s", "me"), testing::ExitedWithCode(75),
              "^restart me\n\\[[0-9]+\\] Metering heartbeat generator failed.\n$");
}

}  // namespace
}  // namespace common
