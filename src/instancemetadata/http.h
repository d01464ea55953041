// One HTTP exchange with an instance-metadata endpoint, bounded by a single
// time limit, and what it yields (request_outcome.h). The exchange goes
// through the module's transport (transport.h); each runs on its own and may
// run on any thread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/environment.h"
#include "instancemetadata/defaults.h"
#include "instancemetadata/request_outcome.h"
#include "instancemetadata/transport.h"

namespace instancemetadata {

struct ExchangeOptions {
  // The whole exchange: resolving, connecting, redirects and the body.
  std::chrono::milliseconds time_limit = kExchangeTimeLimit;
  // Where the proxy variables (http_proxy, HTTP_PROXY, no_proxy, NO_PROXY)
  // are read.
  const common::Environment* environment = &common::Environment::Process();
  // Where the time limit's deadline is read (its monotonic clock). The
  // waits in between are the transport's own, in real time, each bounded by
  // what is left of the limit.
  common::Clock* clock = &common::Clock::Real();
  // What carries the exchange.
  const HttpTransport* transport = &HttpTransport::Real();
};

// An exchange ready to run: the headers' values are already substituted.
struct HttpRequest {
  std::string method;  // "GET" or "PUT"
  std::string url;
  std::map<std::string, std::string> headers;  // names as written in the table
};

// "x-aws-ec2-metadata-token" -> "X-Aws-Ec2-Metadata-Token".
std::string CanonicalHeaderName(std::string_view name);

// Makes one exchange. A 201-299 answer returns its status without reading the
// body; any other answer's body is decoded as DecodeBody (response_body.h)
// says.
RequestOutcome attemptLookupProvider(const HttpRequest& request,
                                     const ExchangeOptions& options = {});

}  // namespace instancemetadata
