#include "emit/emission_loop.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace emit {
namespace {

TEST(EventIdTest, IsAVersion4UuidAndFresh) {
  std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    common::Result<std::string> id = NewEventId();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(std::regex_match(*id, uuid4)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(ReadPeriodTest, AcceptsSignedDecimalSeconds) {
  EXPECT_EQ(ReadPeriod(config::ParseIni("[Output]\nperiod = +60\n").value()), 60);
  EXPECT_EQ(ReadPeriod(config::ParseIni("[Output]\nperiod = 060\n").value()), 60);
  EXPECT_EQ(ReadPeriod(config::ParseIni("[Output]\nperiod = 9223372036\n").value()), 9223372036);
}

TEST(ReadPeriodDeathTest, RefusesPeriodsWithoutAPositiveInterval) {
  EXPECT_EXIT(ReadPeriod(config::ParseIni("[Output]\nperiod = 1.5\n").value()),
              testing::ExitedWithCode(1),
              "^Expected 'Output.period' to be of type int, but got 'ParseInt: parsing \"1.5\": "
              "invalid syntax'\n");
  EXPECT_EXIT(ReadPeriod(config::ParseIni("[Output]\nperiod = 0\n").value()),
              testing::ExitedWithCode(1), "^Expected 'Output.period' to be a number of seconds");
  EXPECT_EXIT(ReadPeriod(config::ParseIni("[Output]\nperiod = 9223372037\n").value()),
              testing::ExitedWithCode(1), "but got '9223372037'\n");
  EXPECT_EXIT(ReadPeriod(config::ParseIni("[Output]\n").value()), testing::ExitedWithCode(1),
              "^Config file value 'period' in section 'Output' not defined\n");
}

}  // namespace
}  // namespace emit
