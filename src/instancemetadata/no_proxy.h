// No-proxy matching for IPv6 hosts, which libcurl matches only against the
// bare address: the list may also name one in brackets, as URLs write it, or
// by its prefix, as it may an IPv4 host.
#pragma once

#include <string_view>

namespace instancemetadata {

// Whether a no-proxy list (entries separated by commas or blanks) names the
// IPv6 address `address` (written without brackets): an entry that is the
// address, with or without brackets, or a prefix "address/bits" that holds
// it.
bool NoProxyNamesIpv6(std::string_view no_proxy, std::string_view address);

}  // namespace instancemetadata
