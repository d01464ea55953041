/*
 * Checks the choice of endpoints and the host-and-port syntax through the two public functions,
 * without any network. The first test is a table: each case fills a fresh fake environment, calls
 * ChooseEndpoints with the built-in defaults and compares the endpoints, the AWS switch and the
 * exact warnings. The second runs IsHostAndPort over lists of accepted and refused texts.
 */
#include "instancemetadata/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/fake_environment.h"

namespace instancemetadata {
namespace {

using ::testing::ElementsAreArray;

// These are written out in full and not built from the constants in defaults.h, so a changed
// default makes the table fail.
constexpr char kIpv4[] = "http://169.254.169.254";
constexpr char kIpv6[] = "http://[fd00:ec2::254]";
constexpr char kGoogle[] = "http://metadata.google.internal";

TEST(ChooseEndpointsTest, VariablesAsThePlatformsLibrariesReadThem) {
  // Each case names only what differs from the defaults.
  struct Case {
    std::map<std::string, std::string> variables;
    std::string aws = kIpv4;
    AwsProviders aws_providers = AwsProviders::kAsk;
    std::string gcp = kGoogle;
    std::vector<std::string> warnings = {};
  };
  const std::vector<Case> cases = {
      {.variables = {}},
      // Unset and empty are alike.
      {.variables = {{kAwsEndpointModeVariable, ""},
                     {kAwsEndpointVariable, ""},
                     {kGcpHostVariable, ""}}},
      {.variables = {{kAwsEndpointModeVariable, "IPv6"}}, .aws = kIpv6},
      {.variables = {{kAwsEndpointModeVariable, "ipv6"}}, .aws = kIpv6},
      {.variables = {{kAwsEndpointModeVariable, "IPV4"}}},
      {.variables = {{kAwsEndpointModeVariable, "IPv7"}},
       .warnings = {"Ignoring AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE=\"IPv7\": not IPv4 or IPv6; "
                    "asking http://169.254.169.254 instead"}},
      // The endpoint wins over the mode; its trailing slashes go.
      {.variables = {{kAwsEndpointVariable, "http://[fd00:ec2::254]/"},
                     {kAwsEndpointModeVariable, "IPv4"}},
       .aws = kIpv6},
      {.variables = {{kAwsEndpointVariable, "HTTP://imds.internal:8080/base//"}},
       .aws = "http://imds.internal:8080/base"},
      // A malformed endpoint falls back to the mode's.
      {.variables = {{kAwsEndpointVariable, "https://[fd00:ec2::254]"},
                     {kAwsEndpointModeVariable, "IPv6"}},
       .aws = kIpv6,
       .warnings = {"Ignoring AWS_EC2_METADATA_SERVICE_ENDPOINT=\"https://[fd00:ec2::254]\": not "
                    "an http:// URL with a host; asking http://[fd00:ec2::254] instead"}},
      {.variables = {{kAwsEndpointVariable, "http://fd00:ec2::254/\n"}},
       .warnings = {"Ignoring AWS_EC2_METADATA_SERVICE_ENDPOINT=\"http://fd00:ec2::254/\\n\": not "
                    "an http:// URL with a host; asking http://169.254.169.254 instead"}},
      {.variables = {{kAwsDisabledVariable, "TRUE"}}, .aws_providers = AwsProviders::kSkip},
      // Switched off, the AWS endpoint's variables are not looked at.
      {.variables = {{kAwsDisabledVariable, "true"}, {kAwsEndpointModeVariable, "bad"}},
       .aws_providers = AwsProviders::kSkip},
      {.variables = {{kAwsDisabledVariable, "false"}}},
      {.variables = {{kAwsDisabledVariable, "1"}},
       .warnings = {"Ignoring AWS_EC2_METADATA_DISABLED=\"1\": not true or false; asking the AWS "
                    "metadata service instead"}},
      {.variables = {{kGcpHostVariable, "[fd00:ec2::2]:8080"}}, .gcp = "http://[fd00:ec2::2]:8080"},
      {.variables = {{kGcpHostVariable, "metadata.internal"}}, .gcp = "http://metadata.internal"},
      {.variables = {{kGcpHostVariable, "fd00:ec2::2"}},
       .warnings = {"Ignoring GCE_METADATA_HOST=\"fd00:ec2::2\": not a host or host:port (an IPv6 "
                    "address goes in brackets); asking http://metadata.google.internal instead"}},
  };
  for (const Case& c : cases) {
    // A new environment for each case keeps the variables of one case from reaching the next.
    test_support::FakeEnvironment environment;
    std::string label;
    for (const auto& [name, value] : c.variables) {
      environment.Set(name, value);
      // The cases have no names, so a failed expectation prints the variables that were set.
      label += name + "=" + value + " ";
    }
    EndpointChoice choice = ChooseEndpoints(environment);
    EXPECT_EQ(choice.endpoints.aws, c.aws) << label;
    EXPECT_EQ(choice.endpoints.aws_providers, c.aws_providers) << label;
    // Expected to be the same in every case, since no variable may move the Azure endpoint.
    EXPECT_EQ(choice.endpoints.azure, kIpv4) << label;
    EXPECT_EQ(choice.endpoints.gcp, c.gcp) << label;
    // Compares number, order and full text, so a case that lists no warnings also fails when one
    // turns up.
    EXPECT_THAT(choice.warnings, ElementsAreArray(c.warnings)) << label;
  }
}

TEST(IsHostAndPortTest, HostsAddressesAndPorts) {
  // "host_name-1.:1" covers the punctuation a host name may hold together with the lowest port,
  // and "[::1]:65535" the highest port.
  for (const char* good : {"metadata.google.internal", "169.254.169.254", "10.0.0.1:80",
                           "[fd00:ec2::254]", "[::1]:65535", "host_name-1.:1"}) {
    EXPECT_TRUE(IsHostAndPort(good)) << good;
  }
  for (const char* bad : {"", ":80", "fd00:ec2::254", "[fd00:ec2::254", "[fd00:ec2::254]80",
                          "[not-an-address]", "host:0", "host:65536", "host:", "host:8a",
                          "user@host", "host/path", "host name", "[::1]:", "http://host"}) {
    EXPECT_FALSE(IsHostAndPort(bad)) << bad;
  }
}

}  // namespace
}  // namespace instancemetadata
