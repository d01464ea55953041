// The host part of an absolute URL, as libcurl's URL parser reads it.
#pragma once

#include <optional>
#include <string>

namespace instancemetadata {

// The URL's host as written in it ("[fd00:ec2::254]" for an IPv6 address,
// empty when it has none); nullopt when the URL is malformed.
std::optional<std::string> UrlHost(const std::string& url);

}  // namespace instancemetadata
