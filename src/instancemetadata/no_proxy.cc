/*
 * Decides whether a no-proxy list names an IPv6 host by comparing parsed addresses, not text, so
 * different spellings of one address match. The host is parsed once, then the list is cut into
 * entries, each reduced to an address and a prefix length. An entry or host that does not parse
 * matches nothing.
 */
#include "instancemetadata/no_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>
#include <string>

namespace instancemetadata {
namespace {

// An IPv6 address, or nullopt.
std::optional<in6_addr> ipv6Address(std::string_view text) {
  in6_addr address;
  // inet_pton needs a terminated string, which a string_view does not guarantee, hence the copy.
  if (inet_pton(AF_INET6, std::string(text).c_str(), &address) != 1) return std::nullopt;
  return address;
}

// Whether the first `bits` bits of the two addresses agree.
bool samePrefix(const in6_addr& a, const in6_addr& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // A /20 compares two whole bytes, then masks the third with 0xf0; with 0 bits the loop never
    // runs and any address matches.
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if (((a.s6_addr[i] ^ b.s6_addr[i]) & mask) != 0) return false;
  }
  return true;
}

// Whether one no-proxy entry names the address: "a", "[a]", "a/bits" or
// "[a]/bits".
bool entryNamesIpv6(std::string_view entry, const in6_addr& address) {
  int bits = 128;
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    std::string_view digits = entry.substr(slash + 1);
    // Three digits cap the value at 999, so the sum cannot overflow before the range check.
    if (digits.empty() || digits.size() > 3) return false;
    bits = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + (c - '0');
    }
    if (bits > 128) return false;
    entry = entry.substr(0, slash);
  }
  if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
    entry = entry.substr(1, entry.size() - 2);
  }
  std::optional<in6_addr> named = ipv6Address(entry);
  return named && samePrefix(*named, address, bits);
}

}  // namespace

bool NoProxyNamesIpv6(std::string_view no_proxy, std::string_view address) {
  std::optional<in6_addr> host = ipv6Address(address);
  if (!host) return false;
  size_t at = 0;
  while (at < no_proxy.size()) {
    const size_t end = no_proxy.find_first_of(", \t", at);
    std::string_view entry = no_proxy.substr(at, end == std::string_view::npos ? end : end - at);
    // Adjacent separators, as in ", ", yield an empty entry, which is skipped.
    if (!entry.empty() && entryNamesIpv6(entry, *host)) return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

}  // namespace instancemetadata
