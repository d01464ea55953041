/*
 * Checks the matcher with one fixed host against lists that must name it and lists that must not,
 * printing the list when a case fails.
 */
#include "instancemetadata/no_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace instancemetadata {
namespace {

TEST(NoProxyTest, IPv6AddressesWithOrWithoutBracketsAndByPrefix) {
  const std::string address = "fd00:ec2::254";
  for (const char* names : {"fd00:ec2::254", "[fd00:ec2::254]", "localhost, [fd00:ec2::254]",
                            "a.example\t[FD00:EC2:0::254]", "fd00:ec2::/32", "[fd00:ec2::]/32",
                            "::/0", "fd00:ec2::254/128"}) {
    EXPECT_TRUE(NoProxyNamesIpv6(names, address)) << names;
  }
  // The prefix 129 exceeds 128 bits, a bare slash has no digits, and a trailing port keeps the
  // brackets from being stripped.
  for (const char* misses :
       {"", "fd00:ec2::255", "[fd00:ec2::255]", "fd00:ec3::/32", "fd00:ec2::254/129",
        "fd00:ec2::254/", "[fd00:ec2::254]:80", "169.254.169.254", ".ec2::254", "*"}) {
    EXPECT_FALSE(NoProxyNamesIpv6(misses, address)) << misses;
  }
}

}  // namespace
}  // namespace instancemetadata
