// Where the metadata services are asked. By default the AWS and Azure
// services at the link-local address and Google's at its metadata server's
// name; the platforms' own variables, which operators already set for their
// other agents, move the AWS and Google endpoints (an IPv6-only machine
// reaches AWS at [fd00:ec2::254]) or switch the AWS providers off. They are
// read once, before the first request, the way the AWS SDKs and Google's
// client libraries read them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/environment.h"
#include "instancemetadata/defaults.h"

namespace instancemetadata {

// Whether the two AWS providers take their turn.
enum class AwsProviders { kAsk, kSkip };

// The base URLs ("http://host[:port]" and perhaps a path, no trailing "/")
// that the providers' paths are appended to, as ChooseEndpoints fills them.
struct ProviderEndpoints {
  std::string aws;
  std::string azure;
  std::string gcp;
  AwsProviders aws_providers = AwsProviders::kAsk;
};

// The hosts used when no variable says otherwise; each may carry a ":port"
// (tests point them at their own servers).
struct EndpointDefaults {
  std::string link_local_host = kLinkLocalHost;
  std::string aws_ipv6_host = kAwsIpv6Host;
  std::string metadata_server_host = kMetadataServerHost;
};

// The variables that choose the endpoints.
inline constexpr char kAwsEndpointVariable[] = "AWS_EC2_METADATA_SERVICE_ENDPOINT";
inline constexpr char kAwsEndpointModeVariable[] = "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE";
inline constexpr char kAwsDisabledVariable[] = "AWS_EC2_METADATA_DISABLED";
inline constexpr char kGcpHostVariable[] = "GCE_METADATA_HOST";

struct EndpointChoice {
  ProviderEndpoints endpoints;
  // One warning per variable whose value was not understood and was
  // ignored, naming the variable, its value and what is asked instead.
  std::vector<std::string> warnings;
};

// The endpoints the variables select. Unset and empty variables leave the
// defaults. AWS: a valid AWS_EC2_METADATA_SERVICE_ENDPOINT wins over the
// mode; the mode is IPv4 or IPv6 in any case; AWS_EC2_METADATA_DISABLED set
// to true in any case skips both AWS providers. Google: GCE_METADATA_HOST is
// a host or host:port, an IPv6 address in brackets.
EndpointChoice ChooseEndpoints(const common::Environment& environment,
                               const EndpointDefaults& defaults = {});

// "host", "host:port", "[IPv6]" or "[IPv6]:port", with a host name or IPv4
// address made of letters, digits, "-", "." and "_", and a port from 1 to
// 65535.
bool IsHostAndPort(std::string_view authority);

}  // namespace instancemetadata
