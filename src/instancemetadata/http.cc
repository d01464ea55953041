#include "instancemetadata/http.h"

#include <optional>
#include <utility>

#include "common/ascii.h"
#include "common/strings.h"
#include "instancemetadata/no_proxy.h"
#include "instancemetadata/response_body.h"
#include "instancemetadata/response_reader.h"
#include "instancemetadata/url_host.h"

namespace instancemetadata {
namespace {

using common::Status;
using common::StringPrintf;

// A header value that holds a line break would end the header early and let
// the rest pass as headers of its own; NUL cannot travel in a header line.
Status checkHeaderValues(const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Status::Error(StringPrintf("invalid value for header %s: holds a line break or NUL",
                                        common::Quote(CanonicalHeaderName(name)).c_str()));
    }
  }
  return Status();
}

std::optional<std::string> firstSet(const common::Environment& environment, const char* lower,
                                    const char* upper) {
  if (std::optional<std::string> value = environment.Get(lower)) return value;
  return environment.Get(upper);
}

// The IPv6 address of a URL host ("[a]" as URLs write it), or nullopt for a
// host name or an IPv4 address.
std::optional<std::string> bracketedIpv6(const std::string& host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
  return host.substr(1, host.size() - 2);
}

// Only the plain-HTTP proxy variables apply; naming the proxy explicitly
// (empty for none) also honours the upper-case spelling operators use.
void chooseProxy(const common::Environment& environment, const std::string& host,
                 TransferRequest& transfer) {
  transfer.proxy = firstSet(environment, "http_proxy", "HTTP_PROXY").value_or("");
  transfer.no_proxy = firstSet(environment, "no_proxy", "NO_PROXY");
  // libcurl matches an IPv6 host only against the bare address; the list
  // may also name it in brackets, as URLs write it, or by its prefix, as it
  // may an IPv4 host.
  std::optional<std::string> ipv6 = bracketedIpv6(host);
  if (transfer.no_proxy && ipv6 && NoProxyNamesIpv6(*transfer.no_proxy, *ipv6)) {
    transfer.proxy = "";
  }
}

// What a transfer that did not run to an answer amounts to: before the
// response's header it is unreachable, after it failed.
RequestOutcome interrupted(const ResponseReader& reader, Status error) {
  return reader.response_received() ? RequestOutcome::Failed(std::move(error))
                                    : RequestOutcome::Unreachable(std::move(error));
}

// The outcome of a transfer the reader followed.
RequestOutcome outcomeOf(const TransferResult& result, const ResponseReader& reader,
                         const std::string& where, std::chrono::milliseconds time_limit) {
  switch (result.end) {
    case TransferEnd::kNoClient:
      return RequestOutcome::Failed(Status::Error(where + ": cannot create an HTTP client"));
    case TransferEnd::kOutOfMemory:
      return RequestOutcome::Failed(Status::Error(where + ": out of memory"));
    case TransferEnd::kTimedOut:
    case TransferEnd::kCompleted:
      break;
  }
  if (reader.stopped_before_body()) return RequestOutcome::Answered(reader.status(), std::nullopt);
  if (result.end == TransferEnd::kTimedOut) {
    return interrupted(
        reader, Status::Error(StringPrintf("%s: timed out after %lld ms (%s)", where.c_str(),
                                           static_cast<long long>(time_limit.count()),
                                           reader.response_received() ? "while reading the body"
                                                                      : "before any response")));
  }
  if (reader.body_too_long()) {
    return RequestOutcome::Failed(Status::Error(
        StringPrintf("%s: response body longer than %zu bytes", where.c_str(), kMaxBodyBytes)));
  }
  if (!result.error.ok()) {
    // The transport's text may quote what the server sent, such as a
    // redirect's target.
    return interrupted(reader,
                       Status::Error(where + ": " + common::PrintableText(result.error.message())));
  }
  return reader.Finish(where);
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  std::string canonical(name);
  bool upper = true;
  for (char& c : canonical) {
    c = common::ToLowerAscii(c);
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    upper = c == '-';
  }
  return canonical;
}

RequestOutcome attemptLookupProvider(const HttpRequest& request, const ExchangeOptions& options) {
  // The transport's one-time set-up is not part of any exchange.
  options.transport->SetUp();
  // The limit covers the whole exchange, the set-up of its handles included.
  common::Clock& clock = *options.clock;
  const int64_t deadline =
      clock.MonotonicMicros() +
      std::chrono::duration_cast<std::chrono::microseconds>(options.time_limit).count();
  const std::string where = request.method + " " + common::Quote(request.url);

  std::optional<std::string> host = UrlHost(request.url);
  if (!host) return RequestOutcome::Failed(Status::Error(where + ": malformed URL"));
  if (Status valid = checkHeaderValues(request.headers); !valid.ok()) {
    return RequestOutcome::Unreachable(Status::Error(where + ": " + valid.message()));
  }

  TransferRequest transfer;
  transfer.method = request.method;
  transfer.url = request.url;
  for (const auto& [name, value] : request.headers) {
    transfer.headers.push_back({CanonicalHeaderName(name), value});
  }
  transfer.redirects = Redirects::kFollowOverHttp;
  chooseProxy(*options.environment, *host, transfer);
  transfer.deadline = Deadline{&clock, deadline};

  ResponseReader reader;
  TransferResult result = options.transport->Run(transfer, reader);
  return outcomeOf(result, reader, where, options.time_limit);
}

}  // namespace instancemetadata
