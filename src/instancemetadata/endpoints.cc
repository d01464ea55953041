/*
 * Turns the platforms' environment variables into the base URLs that the provider table appends
 * its request paths to. ChooseEndpoints consults the AWS switch, then the AWS endpoint, then
 * Google's, and passes the same warnings vector along, so the warnings come out in that order. A
 * value that does not parse does not fail the call: it is dropped with a warning that names what
 * is asked instead. Texts are judged by their syntax alone, nothing is resolved or contacted, and
 * no state is kept between calls.
 */
#include "instancemetadata/endpoints.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

#include "common/ascii.h"
#include "common/strings.h"

namespace instancemetadata {
namespace {

constexpr std::string_view kHttp = "http://";

// A variable's value; nullopt when it is unset or empty, which the platforms'
// libraries both treat as unset.
std::optional<std::string> valueOf(const common::Environment& environment, const char* name) {
  std::optional<std::string> value = environment.Get(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The value goes through Quote, so a line break in a variable shows up escaped and the warning
// stays on one line.
std::string ignoring(const char* variable, const std::string& value, const char* why,
                     const std::string& instead) {
  return common::StringPrintf("Ignoring %s=%s: %s; asking %s instead", variable,
                              common::Quote(value).c_str(), why, instead.c_str());
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// At most five digits are read, so the sum stays at or below 99999 and cannot overflow before the
// range check. "65536" passes the loop and fails the last line; leading zeros are accepted, so
// "00080" counts as 80.
bool isPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  int port = 0;
  for (char c : text) {
    if (!isDigit(c)) return false;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535;
}

bool isHostNameChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_';
}

bool isIpv6Literal(std::string_view text) {
  // inet_pton reads up to a terminating null, which a view into the middle of an authority does
  // not have, hence the copy.
  in6_addr address;
  return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// A path that can follow the host in a URL: visible ASCII without a query,
// a fragment or a backslash.
bool isUrlPath(std::string_view path) {
  for (char c : path) {
    if (c <= ' ' || c >= 0x7f || c == '?' || c == '#' || c == '\\') return false;
  }
  return true;
}

// "http://authority[/path]" in any case of the scheme, as a base URL without
// its trailing slashes; nullopt for anything else.
std::optional<std::string> baseUrl(std::string_view url) {
  if (!common::StartsWithIgnoreAsciiCase(url, kHttp)) return std::nullopt;
  std::string_view rest = url.substr(kHttp.size());
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  // A query directly after the host stays in the authority and is refused there, because "?" is no
  // host name character.
  if (!IsHostAndPort(authority) || !isUrlPath(path)) return std::nullopt;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(kHttp) + std::string(authority) + std::string(path);
}

AwsProviders chooseAwsProviders(const common::Environment& environment,
                                std::vector<std::string>& warnings) {
  std::optional<std::string> disabled = valueOf(environment, kAwsDisabledVariable);
  if (!disabled) return AwsProviders::kAsk;
  if (common::EqualsIgnoreAsciiCase(*disabled, "true")) return AwsProviders::kSkip;
  if (!common::EqualsIgnoreAsciiCase(*disabled, "false")) {
    warnings.push_back(
        ignoring(kAwsDisabledVariable, *disabled, "not true or false", "the AWS metadata service"));
  }
  return AwsProviders::kAsk;
}

// The endpoint the mode selects: IPv4's link-local address by default.
std::string awsEndpointOfMode(const common::Environment& environment,
                              const EndpointDefaults& defaults,
                              std::vector<std::string>& warnings) {
  const std::string ipv4 = std::string(kHttp) + defaults.link_local_host;
  std::optional<std::string> mode = valueOf(environment, kAwsEndpointModeVariable);
  if (!mode || common::EqualsIgnoreAsciiCase(*mode, "IPv4")) return ipv4;
  if (common::EqualsIgnoreAsciiCase(*mode, "IPv6")) {
    return std::string(kHttp) + defaults.aws_ipv6_host;
  }
  warnings.push_back(ignoring(kAwsEndpointModeVariable, *mode, "not IPv4 or IPv6", ipv4));
  return ipv4;
}

std::string chooseAwsEndpoint(const common::Environment& environment,
                              const EndpointDefaults& defaults,
                              std::vector<std::string>& warnings) {
  std::optional<std::string> endpoint = valueOf(environment, kAwsEndpointVariable);
  if (endpoint) {
    if (std::optional<std::string> base = baseUrl(*endpoint)) return *base;
  }
  // Runs only when the endpoint is unset or malformed, so a bad mode goes unreported while a valid
  // endpoint wins. It must come before the endpoint's own warning, which names the URL found here;
  // with both variables malformed the mode is therefore reported first.
  std::string by_mode = awsEndpointOfMode(environment, defaults, warnings);
  if (endpoint) {
    warnings.push_back(
        ignoring(kAwsEndpointVariable, *endpoint, "not an http:// URL with a host", by_mode));
  }
  return by_mode;
}

std::string chooseGcpEndpoint(const common::Environment& environment,
                              const EndpointDefaults& defaults,
                              std::vector<std::string>& warnings) {
  const std::string standard = std::string(kHttp) + defaults.metadata_server_host;
  std::optional<std::string> host = valueOf(environment, kGcpHostVariable);
  if (!host) return standard;
  // Unlike the AWS endpoint this is a bare authority: a scheme or a path makes it malformed.
  if (IsHostAndPort(*host)) return std::string(kHttp) + *host;
  warnings.push_back(ignoring(kGcpHostVariable, *host,
                              "not a host or host:port (an IPv6 address goes in brackets)",
                              standard));
  return standard;
}

}  // namespace

bool IsHostAndPort(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    // "[]" leaves an empty text between the brackets, which is no IPv6 address and is refused.
    if (close == std::string_view::npos || !isIpv6Literal(authority.substr(1, close - 1))) {
      return false;
    }
    std::string_view after = authority.substr(close + 1);
    if (after.empty()) return true;
    return after.front() == ':' && isPort(after.substr(1));
  }
  // The first colon ends the host, so an IPv6 address without brackets fails: "fd00:ec2::254"
  // becomes host "fd00" with the port text "ec2::254".
  const size_t colon = authority.find(':');
  std::string_view host = authority.substr(0, colon);
  if (host.empty()) return false;
  for (char c : host) {
    if (!isHostNameChar(c)) return false;
  }
  return colon == std::string_view::npos || isPort(authority.substr(colon + 1));
}

EndpointChoice ChooseEndpoints(const common::Environment& environment,
                               const EndpointDefaults& defaults) {
  EndpointChoice choice;
  ProviderEndpoints& endpoints = choice.endpoints;
  // No variable moves Azure. It is set before the AWS endpoint because that one takes this value
  // when the AWS providers are skipped.
  endpoints.azure = std::string(kHttp) + defaults.link_local_host;
  endpoints.aws_providers = chooseAwsProviders(environment, choice.warnings);
  // Switched off, the AWS endpoint is never asked: its variables don't matter.
  endpoints.aws = endpoints.aws_providers == AwsProviders::kAsk
                      ? chooseAwsEndpoint(environment, defaults, choice.warnings)
                      : endpoints.azure;
  endpoints.gcp = chooseGcpEndpoint(environment, defaults, choice.warnings);
  return choice;
}

}  // namespace instancemetadata
