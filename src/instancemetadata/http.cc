#include "instancemetadata/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "common/ascii.h"
#include "common/strings.h"

namespace instancemetadata {
namespace {

using common::Status;
using common::StringPrintf;

std::atomic<bool> curl_initialized{false};

boost::json::string asText(std::string_view body) {
  return boost::json::string(body.data(), body.size());
}

std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

int parseCode(std::string_view text) {
  if (text.size() < 3) return 0;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    code = code * 10 + (text[i] - '0');
  }
  return code;
}

// Builds a body's value in the one pass of Boost.JSON's parser. Numbers are
// read again from their text as the C library reads them, so a number has
// the double nearest to it, and one beyond a double stops the pass: the body
// is then not a value we keep.
class BodyBuilder {
 public:
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  BodyBuilder() { stack_.reset(); }

  boost::json::value release() { return stack_.release(); }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(size_t size, boost::json::error_code&) {
    stack_.push_object(size);  // a repeated key keeps its last value
    return true;
  }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(size_t size, boost::json::error_code&) {
    stack_.push_array(size);
    return true;
  }
  bool on_key_part(boost::json::string_view part, size_t, boost::json::error_code&) {
    stack_.push_chars(part);
    return true;
  }
  bool on_key(boost::json::string_view part, size_t, boost::json::error_code&) {
    stack_.push_key(part);
    return true;
  }
  bool on_string_part(boost::json::string_view part, size_t, boost::json::error_code&) {
    stack_.push_chars(part);
    return true;
  }
  bool on_string(boost::json::string_view part, size_t, boost::json::error_code&) {
    stack_.push_string(part);
    return true;
  }
  bool on_number_part(boost::json::string_view part, boost::json::error_code&) {
    number_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(int64_t value, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    stack_.push_int64(value);
    return true;
  }
  bool on_uint64(uint64_t value, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    stack_.push_uint64(value);
    return true;
  }
  bool on_double(double, boost::json::string_view part, boost::json::error_code& ec) {
    number_.append(part.data(), part.size());
    std::optional<double> value = readDouble(number_);
    number_.clear();
    if (!value) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    stack_.push_double(*value);
    return true;
  }
  bool on_bool(bool value, boost::json::error_code&) {
    stack_.push_bool(value);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // The double of a JSON number's text; nothing beyond a double's range. An
  // integer too long for 64 bits is read the same way, and "-0" as 0.
  static std::optional<double> readDouble(const std::string& text) {
    const double value = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(value)) return std::nullopt;
    const bool integer = text.find_first_of(".eE") == std::string::npos;
    return integer && value == 0 ? 0.0 : value;
  }

  boost::json::value_stack stack_;
  std::string number_;  // the parts of a number read so far
};

// "Name: value"; an empty value needs curl's "Name;" form to be sent at all.
std::string headerLine(const std::string& name, const std::string& value) {
  std::string canonical = CanonicalHeaderName(name);
  return value.empty() ? canonical + ";" : canonical + ": " + value;
}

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

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  size_t length = size * count;
  return static_cast<ResponseReader*>(user)->OnHeaderLine(std::string_view(data, length)) ? length
                                                                                          : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  size_t length = size * count;
  return static_cast<ResponseReader*>(user)->OnBody(std::string_view(data, length)) ? length : 0;
}

enum class TransferEnd { kCompleted, kTimedOut };

struct Transfer {
  TransferEnd end = TransferEnd::kCompleted;
  CURLcode code = CURLE_OK;
};

// Runs the transfer until it ends or the deadline passes, whichever comes
// first; in the second case the transfer is abandoned where it stands.
Transfer transfer(CURL* curl, common::Clock& clock, int64_t deadline_micros) {
  // CURL and CURLM are the same void type, so the multi handle gets its own
  // deleter.
  auto cleanup = [](CURLM* m) { curl_multi_cleanup(m); };
  std::unique_ptr<CURLM, decltype(cleanup)> multi(curl_multi_init(), cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) {
    return {TransferEnd::kCompleted, CURLE_OUT_OF_MEMORY};
  }
  Transfer result;
  int running = 1;
  while (true) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result.code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      CURLMsg* message = curl_multi_info_read(multi.get(), &queued);
      result.code = message != nullptr ? message->data.result : CURLE_OK;
      break;
    }
    int64_t left_ms = (deadline_micros - clock.MonotonicMicros()) / 1000;
    if (left_ms <= 0) {
      result.end = TransferEnd::kTimedOut;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::min<int64_t>(left_ms, 60000)),
                    nullptr);
  }
  curl_multi_remove_handle(multi.get(), curl);
  return result;
}

// What a transfer that did not run to an answer amounts to: before the
// response's header it is unreachable, after it failed.
RequestOutcome interrupted(const ResponseReader& reader, Status error) {
  return reader.response_received() ? RequestOutcome::Failed(std::move(error))
                                    : RequestOutcome::Unreachable(std::move(error));
}

// An IPv6 address, or nullopt.
std::optional<in6_addr> ipv6Address(std::string_view text) {
  in6_addr address;
  if (inet_pton(AF_INET6, std::string(text).c_str(), &address) != 1) return std::nullopt;
  return address;
}

// Whether the first `bits` bits of the two addresses agree.
bool samePrefix(const in6_addr& a, const in6_addr& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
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

// The IPv6 address of a URL's host ("[a]" as libcurl gives it), or nullopt
// for a host name or an IPv4 address.
std::optional<std::string> bracketedIpv6(CURLU* url) {
  char* host = nullptr;
  if (curl_url_get(url, CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
    return std::nullopt;
  }
  std::string text(host);
  curl_free(host);
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  return text.substr(1, text.size() - 2);
}

}  // namespace

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    curl_initialized.store(true);
  });
}

bool CurlInitialized() { return curl_initialized.load(); }

CurlEasy::CurlEasy() : handle_((InitCurl(), curl_easy_init())) {}
CurlEasy::~CurlEasy() {
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
}
CurlEasy::CurlEasy(CurlEasy&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
CurlEasy& CurlEasy::operator=(CurlEasy&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

CurlHeaderList::~CurlHeaderList() { curl_slist_free_all(list_); }
CurlHeaderList::CurlHeaderList(CurlHeaderList&& other) noexcept
    : list_(std::exchange(other.list_, nullptr)) {}
CurlHeaderList& CurlHeaderList::operator=(CurlHeaderList&& other) noexcept {
  if (this != &other) {
    curl_slist_free_all(list_);
    list_ = std::exchange(other.list_, nullptr);
  }
  return *this;
}

bool CurlHeaderList::Append(const std::string& line) {
  curl_slist* grown = curl_slist_append(list_, line.c_str());
  if (grown == nullptr) return false;
  list_ = grown;
  return true;
}

std::optional<StatusLine> ParseStatusLine(std::string_view line) {
  if (!common::StartsWithIgnoreAsciiCase(line, "HTTP/")) return std::nullopt;
  line = withoutLineEnd(line);
  StatusLine status;
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return status;
  std::string_view text = line.substr(blank + 1);
  status.text = std::string(text);
  status.code = parseCode(text);
  size_t reason = text.find(' ');
  if (reason != std::string_view::npos) status.reason = std::string(text.substr(reason + 1));
  return status;
}

RequestOutcome RequestOutcome::Answered(StatusLine status,
                                        std::optional<boost::json::value> value) {
  RequestOutcome outcome(Kind::kAnswered, Status());
  outcome.status_ = std::move(status);
  outcome.value_ = std::move(value);
  return outcome;
}

RequestOutcome RequestOutcome::Unreachable(Status error) {
  return RequestOutcome(Kind::kUnreachable, std::move(error));
}

RequestOutcome RequestOutcome::Failed(Status error) {
  return RequestOutcome(Kind::kFailed, std::move(error));
}

common::Result<boost::json::value> DecodeBody(std::string_view body) {
  // The parser would skip a byte-order mark, which no JSON text holds.
  if (body.starts_with("\xEF\xBB\xBF")) return boost::json::value(asText(body));
  try {
    boost::json::parse_options options;
    options.max_depth = kMaxBodyNesting;
    boost::json::basic_parser<BodyBuilder> parser(options);
    boost::json::error_code ec;
    const size_t used = parser.write_some(/*more=*/false, body.data(), body.size(), ec);
    if (ec == boost::json::error::too_deep) {
      return Status::Error(
          StringPrintf("decoding response: nested deeper than %d levels", kMaxBodyNesting));
    }
    if (ec || used != body.size() || !parser.done()) return boost::json::value(asText(body));
    boost::json::value parsed = parser.handler().release();
    if (parsed.is_object()) return parsed;
    if (parsed.is_null()) return boost::json::value(boost::json::object());
    return boost::json::value(asText(body));
  } catch (const std::exception& e) {  // out of memory
    return Status::Error("decoding response: " + common::PrintableText(e.what()));
  }
}

bool ResponseReader::OnHeaderLine(std::string_view raw) {
  if (std::optional<StatusLine> status = ParseStatusLine(raw)) {
    status_ = std::move(*status);
    block_has_location_ = false;
    return true;
  }
  std::string_view line = withoutLineEnd(raw);
  if (common::StartsWithIgnoreAsciiCase(line, "location:")) {
    block_has_location_ = true;
    return true;
  }
  if (!line.empty()) return true;
  // The blank line ending a header block.
  bool interim = status_.code >= 100 && status_.code < 200;
  bool redirect = status_.code >= 300 && status_.code < 400 && block_has_location_;
  if (interim || redirect) return true;
  response_received_ = true;
  if (isHttpError(status_.code)) {
    stopped_before_body_ = true;
    return false;
  }
  return true;
}

bool ResponseReader::OnBody(std::string_view data) {
  if (data.size() > kMaxBodyBytes - body_.size()) {
    body_too_long_ = true;
    return false;
  }
  body_.append(data);
  return true;
}

RequestOutcome ResponseReader::Finish(const std::string& where) const {
  if (isHttpError(status_.code)) return RequestOutcome::Answered(status_, std::nullopt);
  common::Result<boost::json::value> value = DecodeBody(body_);
  if (!value.ok())
    return RequestOutcome::Failed(Status::Error(where + ": " + value.status().message()));
  return RequestOutcome::Answered(status_, std::move(value).value());
}

bool NoProxyNamesIpv6(std::string_view no_proxy, std::string_view address) {
  std::optional<in6_addr> host = ipv6Address(address);
  if (!host) return false;
  size_t at = 0;
  while (at < no_proxy.size()) {
    const size_t end = no_proxy.find_first_of(", \t", at);
    std::string_view entry = no_proxy.substr(at, end == std::string_view::npos ? end : end - at);
    if (!entry.empty() && entryNamesIpv6(entry, *host)) return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

bool isHttpError(int status_code) { return status_code >= 201 && status_code <= 299; }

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
  // libcurl's one-time set-up is not part of any exchange.
  InitCurl();
  // The limit covers the whole exchange, the set-up of its handles included.
  common::Clock& clock = *options.clock;
  const int64_t deadline =
      clock.MonotonicMicros() +
      std::chrono::duration_cast<std::chrono::microseconds>(options.time_limit).count();
  const std::string where = request.method + " " + common::Quote(request.url);

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed_url(curl_url(), &curl_url_cleanup);
  if (!parsed_url ||
      curl_url_set(parsed_url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
    return RequestOutcome::Failed(Status::Error(where + ": malformed URL"));
  }
  CurlEasy curl;
  if (!curl) return RequestOutcome::Failed(Status::Error(where + ": cannot create an HTTP client"));

  if (Status valid = checkHeaderValues(request.headers); !valid.ok()) {
    return RequestOutcome::Unreachable(Status::Error(where + ": " + valid.message()));
  }
  CurlHeaderList header_list;
  for (const auto& [name, value] : request.headers) {
    if (!header_list.Append(headerLine(name, value))) {
      return RequestOutcome::Failed(Status::Error(where + ": out of memory"));
    }
  }

  ResponseReader reader;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (request.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The time limit is kept by transfer() rather than by curl: when curl's own
  // timeout fires during a name lookup it waits for the resolver thread
  // (glibc's resolver may take seconds). Abandoning the transfer instead,
  // with quick exit, leaves that lookup to finish on its own thread.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Discovery speaks plain HTTP: a redirect elsewhere (libcurl would follow
  // one to FTP) fails the exchange before any response, as too many
  // redirects do.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  // Only the plain-HTTP proxy variables apply; naming the proxy explicitly
  // (empty for none) also honours the upper-case spelling operators use.
  const common::Environment& environment = *options.environment;
  std::string proxy = firstSet(environment, "http_proxy", "HTTP_PROXY").value_or("");
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  std::optional<std::string> no_proxy = firstSet(environment, "no_proxy", "NO_PROXY");
  if (no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy->c_str());
  // libcurl matches an IPv6 host only against the bare address; the list
  // may also name it in brackets, as URLs write it, or by its prefix, as it
  // may an IPv4 host.
  std::optional<std::string> ipv6 = bracketedIpv6(parsed_url.get());
  if (no_proxy && ipv6 && NoProxyNamesIpv6(*no_proxy, *ipv6)) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reader);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reader);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  Transfer result = transfer(h, clock, deadline);

  if (reader.stopped_before_body()) return RequestOutcome::Answered(reader.status(), std::nullopt);
  if (result.end == TransferEnd::kTimedOut) {
    return interrupted(
        reader, Status::Error(StringPrintf("%s: timed out after %lld ms (%s)", where.c_str(),
                                           static_cast<long long>(options.time_limit.count()),
                                           reader.response_received() ? "while reading the body"
                                                                      : "before any response")));
  }
  if (reader.body_too_long()) {
    return RequestOutcome::Failed(Status::Error(
        StringPrintf("%s: response body longer than %zu bytes", where.c_str(), kMaxBodyBytes)));
  }
  if (result.code != CURLE_OK) {
    // curl's text may quote what the server sent, such as a redirect's target.
    std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(result.code);
    return interrupted(reader, Status::Error(where + ": " + common::PrintableText(reason)));
  }
  return reader.Finish(where);
}

}  // namespace instancemetadata
