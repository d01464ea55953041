/*
 * Checks both edges of the range: 200 and 300 must give false, 201 and 299 true.
 */
#include "instancemetadata/request_outcome.h"

#include <gtest/gtest.h>

namespace instancemetadata {
namespace {

TEST(IsHttpErrorTest, OnlyTwoHundredOneToTwoNinetyNine) {
  for (int code : {0, 100, 200, 300, 302, 404, 500}) EXPECT_FALSE(isHttpError(code)) << code;
  for (int code : {201, 204, 250, 299}) EXPECT_TRUE(isHttpError(code)) << code;
}

}  // namespace
}  // namespace instancemetadata
