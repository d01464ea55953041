// Where the metadata services are and how long one exchange with them may
// take, when nothing says otherwise. Options structs start from these;
// tests point the hosts at their own servers.
#pragma once

#include <chrono>

namespace instancemetadata {

// The link-local address of the AWS and Azure metadata services.
inline constexpr char kLinkLocalHost[] = "169.254.169.254";
// The AWS service's IPv6 endpoint, asked in the IPv6 endpoint mode.
inline constexpr char kAwsIpv6Host[] = "[fd00:ec2::254]";
// The Google Compute Engine metadata server's host name.
inline constexpr char kMetadataServerHost[] = "metadata.google.internal";

// The limit for each whole exchange: resolving, connecting, redirects and
// the body.
inline constexpr std::chrono::milliseconds kExchangeTimeLimit{100};

}  // namespace instancemetadata
