// One HTTP exchange with an instance-metadata endpoint over libcurl, bounded
// by a single time limit, and what it yields: whether it failed before or
// after a response arrived, the status, and the body as a JSON object or as
// raw text. Also the libcurl pieces the cluster lookup shares: the global
// set-up, handle owners and the status-line parser. Each exchange uses its
// own curl handle; exchanges may run on any thread.
#pragma once

#include <curl/curl.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/environment.h"
#include "common/status.h"

namespace instancemetadata {

// libcurl's process-wide set-up, made once; later calls return at once. The
// first call loads the TLS and resolver libraries, which can take tens of
// milliseconds, so callers make it before any exchange's clock starts.
void InitCurl();
// Whether InitCurl has completed.
bool CurlInitialized();

// Owns one libcurl easy handle, made after InitCurl. get() is null when
// libcurl could not make one.
class CurlEasy {
 public:
  CurlEasy();
  ~CurlEasy();
  CurlEasy(CurlEasy&& other) noexcept;
  CurlEasy& operator=(CurlEasy&& other) noexcept;
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  CURL* handle_;
};

// Owns a libcurl header list ("Name: value" lines).
class CurlHeaderList {
 public:
  CurlHeaderList() = default;
  ~CurlHeaderList();
  CurlHeaderList(CurlHeaderList&& other) noexcept;
  CurlHeaderList& operator=(CurlHeaderList&& other) noexcept;
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;

  // False when libcurl is out of memory; the list is then unchanged.
  bool Append(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// A response's status line. For "HTTP/1.1 404 Not Found\r\n": code 404, text
// "404 Not Found", reason "Not Found".
struct StatusLine {
  int code = 0;        // 0 when the text does not start with three digits
  std::string text;    // after the protocol's blank, as received, line end removed
  std::string reason;  // the text after the code's blank; empty when none
};

// The status line, or nullopt for a line that does not start with "HTTP/"
// (in any case), such as an ordinary header line.
std::optional<StatusLine> ParseStatusLine(std::string_view line);

// What one exchange yields: an answer (status and value, no error), or a
// failure before any response arrived (unreachable), or a failure in any
// other way (failed). Built only through the three factories, so a failure
// always carries its error and an answer never does.
class RequestOutcome {
 public:
  enum class Kind { kAnswered, kUnreachable, kFailed };

  // A 201-299 answer has no value: its body is not read.
  static RequestOutcome Answered(StatusLine status, std::optional<boost::json::value> value);
  static RequestOutcome Unreachable(common::Status error);
  static RequestOutcome Failed(common::Status error);

  Kind kind() const { return kind_; }
  bool ok() const { return kind_ == Kind::kAnswered; }
  // Ok for an answer; the failure otherwise.
  const common::Status& error() const { return error_; }
  // 0 without a response.
  int status_code() const { return status_.code; }
  // As received, e.g. "204 No Content".
  const std::string& status_text() const { return status_.text; }
  // A JSON object or the body as a JSON text; none for a failure or a
  // 201-299 answer.
  const std::optional<boost::json::value>& value() const { return value_; }
  std::optional<boost::json::value>& value() { return value_; }

 private:
  RequestOutcome(Kind kind, common::Status error) : kind_(kind), error_(std::move(error)) {}

  Kind kind_;
  common::Status error_;
  StatusLine status_;
  std::optional<boost::json::value> value_;
};

// The longest body kept; a longer one fails the exchange. Metadata
// documents are a few kilobytes.
inline constexpr size_t kMaxBodyBytes = 1 << 20;
// The deepest nesting of arrays and objects a body may hold; a deeper one
// fails the exchange. Metadata documents nest a handful of levels.
inline constexpr int kMaxBodyNesting = 128;

// Turns a complete body into the exchange's value, in one depth-limited pass
// of Boost.JSON's parser: a JSON object (null gives an empty one); the body
// itself as text when it is not exactly one JSON value or is a value that is
// not an object. A body that nests deeper than kMaxBodyNesting before the
// pass meets anything else wrong with it is an error.
common::Result<boost::json::value> DecodeBody(std::string_view body);

// Follows one response as libcurl hands it over: header lines (redirects and
// interim 1xx answers bring several header blocks; only the final one counts
// as the response), then the body. Kept apart from the transfer so that the
// response handling can be driven without a network.
class ResponseReader {
 public:
  // One header line as received, line end included. False stops the
  // transfer: a 201-299 answer is complete without its body.
  bool OnHeaderLine(std::string_view line);
  // A piece of the body. False stops the transfer: the body is too long.
  bool OnBody(std::string_view data);

  // Whether the final header block has arrived.
  bool response_received() const { return response_received_; }
  // Whether the transfer was stopped at a 201-299 answer's header.
  bool stopped_before_body() const { return stopped_before_body_; }
  // Whether the body outgrew kMaxBodyBytes.
  bool body_too_long() const { return body_too_long_; }
  const StatusLine& status() const { return status_; }

  // The outcome of a transfer that ran to its end: the answer with its
  // decoded value (none for 201-299), or the failure to decode it, prefixed
  // by `where`.
  RequestOutcome Finish(const std::string& where) const;

 private:
  StatusLine status_;
  bool block_has_location_ = false;
  bool response_received_ = false;
  bool stopped_before_body_ = false;
  bool body_too_long_ = false;
  std::string body_;
};

struct ExchangeOptions {
  // The whole exchange: resolving, connecting, redirects and the body.
  std::chrono::milliseconds time_limit{100};
  // Where the proxy variables (http_proxy, HTTP_PROXY, no_proxy, NO_PROXY)
  // are read.
  const common::Environment* environment = &common::Environment::Process();
  // Where the time limit's deadline is read (its monotonic clock). The
  // waits in between are libcurl's own, in real time, each bounded by what
  // is left of the limit.
  common::Clock* clock = &common::Clock::Real();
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
std::string CanonicalHeaderName(std::string_view name);

// Whether a no-proxy list (entries separated by commas or blanks) names the
// IPv6 address `address` (written without brackets): an entry that is the
// address, with or without brackets, or a prefix "address/bits" that holds
// it. libcurl itself matches only the bare address.
bool NoProxyNamesIpv6(std::string_view no_proxy, std::string_view address);

// Makes one exchange. A 201-299 answer returns its status without reading the
// body; any other answer's body is decoded as DecodeBody says.
RequestOutcome attemptLookupProvider(const HttpRequest& request,
                                     const ExchangeOptions& options = {});

}  // namespace instancemetadata
