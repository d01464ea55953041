// The module's one seam to the network: an HTTP transfer written as data and
// run by a transport, which hands the response over as it arrives. Instance
// discovery's exchanges and the node label lookup's lists both go through
// it; each states its own needs (proxy, redirects, TLS, limits) in the
// request. Production code takes a const HttpTransport* through its options
// struct, defaulting to &HttpTransport::Real(); tests pass their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/status.h"

namespace instancemetadata {

// What a redirect is to a transfer.
enum class Redirects {
  kAnswer,          // the 3xx response is the answer
  kFollowOverHttp,  // followed, at most 10 in a row, and only to plain HTTP;
                    // more, or one elsewhere, fails the transfer
};

// A point on a clock's monotonic time.
struct Deadline {
  common::Clock* clock = nullptr;
  int64_t monotonic_micros = 0;
};

struct TransferRequest {
  std::string method = "GET";  // any other goes out as that method, without a body
  std::string url;
  // Sent as they are, in this order; an empty value is sent as an empty header.
  std::vector<std::pair<std::string, std::string>> headers;
  // The one scheme the URL may have (e.g. "https"); empty: any.
  std::string only_scheme;
  Redirects redirects = Redirects::kAnswer;
  // The proxy, "" for none; unset: the transport's own reading of the
  // process's proxy variables.
  std::optional<std::string> proxy;
  // The hosts reached without a proxy, in the no-proxy variable's syntax;
  // unset: the transport's own reading of that variable.
  std::optional<std::string> no_proxy;
  std::string user_agent;       // empty: none sent
  std::string accept_encoding;  // e.g. "gzip", undone on arrival; empty: none offered
  // PEM certificates of the CAs that alone vouch for an HTTPS server; empty:
  // the system's trust store. The server is verified either way.
  std::string ca_pem;
  // Where the whole transfer is abandoned; none: no deadline.
  std::optional<Deadline> deadline;
  // Zero: the transport's default.
  std::chrono::milliseconds connect_timeout{0};
  // An answer slower than 1 byte per second for this long fails the
  // transfer; zero: never.
  std::chrono::seconds low_speed_time{0};
};

// Receives a response as it arrives. Returning false stops the transfer.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;

  // One header line as received, line end included, for every header block:
  // interim answers and followed redirects, then the final response.
  virtual bool OnHeaderLine(std::string_view line) = 0;
  // The final response's status code, once, before the first piece of its
  // body.
  virtual void OnStatusCode(int /*code*/) {}
  // A piece of the final response's body, with any offered encoding undone.
  virtual bool OnBody(std::string_view data) = 0;
};

enum class TransferEnd {
  kCompleted,    // ran until it ended, stopped or failed; the result's error tells
  kTimedOut,     // the deadline came first; the transfer was abandoned where it stood
  kNoClient,     // nothing sent: the transport could not make a client
  kOutOfMemory,  // nothing sent: the request's headers could not be set out
};

struct TransferResult {
  TransferEnd end = TransferEnd::kCompleted;
  // For kCompleted: ok, or why the transfer failed or stopped, in the
  // transport's words, which may quote the server.
  common::Status error;
  // The final response's status code; 0 without a response.
  int status_code = 0;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  // The transport's one-time, process-wide set-up; later calls return at
  // once. The first can take tens of milliseconds, so callers make it before
  // a deadline starts.
  virtual void SetUp() const = 0;
  // Runs one transfer, handing the response to `sink` as it arrives.
  virtual TransferResult Run(const TransferRequest& request, ResponseSink& sink) const = 0;

  // libcurl's. Lives for the whole process; safe from any thread.
  static const HttpTransport& Real();
};

}  // namespace instancemetadata
