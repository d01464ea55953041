// One HTTP exchange with an instance-metadata endpoint over libcurl, bounded
// by a single time limit, and what it yields: whether it failed before or
// after a response arrived, the status, and the body as a JSON object or as
// raw text. Each call uses its own curl handle; calls may run on any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/status.h"

namespace instancemetadata {

// What one exchange yields. At most one flag is set, exactly when `error`
// holds a failure.
struct RequestOutcome {
  bool unreachable = false;  // failed before any response arrived
  bool failed = false;       // failed in any other way
  common::Status error;
  int status_code = 0;      // 0 without a response
  std::string status_text;  // as received, e.g. "204 No Content"
  // A JSON object, or the body as text; none for a 201-299 answer.
  std::optional<nlohmann::json> value;
};

// Reads a process variable; nullopt when it is not set.
using GetEnvFn = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the real process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

struct ExchangeOptions {
  // The whole exchange: resolving, connecting, redirects and the body.
  std::chrono::milliseconds time_limit{100};
  // Where the proxy variables (http_proxy, HTTP_PROXY, no_proxy, NO_PROXY)
  // are read.
  GetEnvFn get_env = ProcessEnv;
};

// An exchange ready to run: the headers' values are already substituted.
struct HttpRequest {
  std::string method;  // "GET" or "PUT"
  std::string url;
  std::map<std::string, std::string> headers;  // names as written in the table
};

// True for 201 to 299; 200 is an ordinary answer.
bool isHttpError(int status_code);

// "x-aws-ec2-metadata-token" -> "X-Aws-Ec2-Metadata-Token".
std::string CanonicalHeaderName(const std::string& name);

// Makes one exchange. A 201-299 answer returns its status without reading the
// body; any other answer's body is parsed: an object (null gives an empty
// one), else the raw text.
RequestOutcome attemptLookupProvider(const HttpRequest& request,
                                     const ExchangeOptions& options = {});

}  // namespace instancemetadata
