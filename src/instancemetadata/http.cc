#include "instancemetadata/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/strings.h"

namespace instancemetadata {
namespace {

using common::Status;
using common::StringPrintf;
using nlohmann::json;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Follows the response header blocks as curl hands them over. Redirects and
// interim 1xx answers bring several blocks; only the final one counts as the
// response. A 201-299 answer stops the transfer before its body.
struct ExchangeState {
  int status_code = 0;
  std::string status_text;
  bool block_has_location = false;
  bool response_received = false;
  bool stopped_before_body = false;
  std::string body;

  // Returns false to stop the transfer.
  bool OnHeaderLine(std::string_view raw) {
    std::string_view line = withoutLineEnd(raw);
    if (startsWithNoCase(line, "HTTP/")) {
      size_t blank = line.find(' ');
      status_text = blank == std::string_view::npos ? "" : std::string(line.substr(blank + 1));
      status_code = parseCode(status_text);
      block_has_location = false;
      return true;
    }
    if (startsWithNoCase(line, "location:")) {
      block_has_location = true;
      return true;
    }
    if (!line.empty()) return true;
    // The blank line ending a header block.
    bool interim = status_code >= 100 && status_code < 200;
    bool redirect = status_code >= 300 && status_code < 400 && block_has_location;
    if (interim || redirect) return true;
    response_received = true;
    if (isHttpError(status_code)) {
      stopped_before_body = true;
      return false;
    }
    return true;
  }

  static int parseCode(std::string_view text) {
    if (text.size() < 3) return 0;
    int code = 0;
    for (int i = 0; i < 3; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
      code = code * 10 + (text[i] - '0');
    }
    return code;
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<ExchangeState*>(user);
  size_t length = size * count;
  return state->OnHeaderLine(std::string_view(data, length)) ? length : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<ExchangeState*>(user);
  state->body.append(data, size * count);
  return size * count;
}

struct Transfer {
  CURLcode code = CURLE_OK;
  bool timed_out = false;
};

using Clock = std::chrono::steady_clock;

// Runs the transfer until it ends or the deadline passes, whichever comes
// first; in the second case the transfer is abandoned where it stands.
Transfer transfer(CURL* curl, Clock::time_point deadline) {
  // CURL and CURLM are the same void type, so the multi handle gets its own
  // deleter.
  auto cleanup = [](CURLM* m) { curl_multi_cleanup(m); };
  std::unique_ptr<CURLM, decltype(cleanup)> multi(curl_multi_init(), cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) {
    return {CURLE_OUT_OF_MEMORY, false};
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
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long long>(left.count(), 1)),
                    nullptr);
  }
  curl_multi_remove_handle(multi.get(), curl);
  return result;
}

RequestOutcome unreachable(Status error) {
  RequestOutcome outcome;
  outcome.unreachable = true;
  outcome.error = std::move(error);
  return outcome;
}

RequestOutcome failed(Status error) {
  RequestOutcome outcome;
  outcome.failed = true;
  outcome.error = std::move(error);
  return outcome;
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

// "Name: value"; an empty value needs curl's "Name;" form to be sent at all.
std::string headerLine(const std::string& name, const std::string& value) {
  std::string canonical = CanonicalHeaderName(name);
  return value.empty() ? canonical + ";" : canonical + ": " + value;
}

std::optional<std::string> firstSet(const GetEnvFn& get_env, const char* lower, const char* upper) {
  if (std::optional<std::string> value = get_env(lower)) return value;
  return get_env(upper);
}

// The body's value: a JSON object (null counts as an empty one); for text
// that is not exactly one JSON value, or a value that is not an object, the
// body itself.
RequestOutcome parseBody(RequestOutcome outcome, const std::string& body) {
  // The parser would skip a byte-order mark, which no JSON text holds.
  if (body.starts_with("\xEF\xBB\xBF")) {
    outcome.value = json(body);
    return outcome;
  }
  try {
    json parsed = json::parse(body);
    if (parsed.is_object()) {
      outcome.value = std::move(parsed);
    } else if (parsed.is_null()) {
      outcome.value = json::object();
    } else {
      outcome.value = json(body);
    }
  } catch (const json::parse_error&) {
    outcome.value = json(body);
  } catch (const json::out_of_range&) {
    // A number beyond a double: well-formed, but of a type the model can't
    // hold, so the body is kept like any value that is not an object.
    outcome.value = json(body);
  } catch (const std::exception& e) {
    return failed(Status::Error(std::string("decoding response: ") + e.what()));
  }
  return outcome;
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool isHttpError(int status_code) { return status_code >= 201 && status_code <= 299; }

std::string CanonicalHeaderName(const std::string& name) {
  std::string canonical = name;
  bool upper = true;
  for (char& c : canonical) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return canonical;
}

RequestOutcome attemptLookupProvider(const HttpRequest& request, const ExchangeOptions& options) {
  // The limit covers the whole exchange, the set-up of its handles included.
  const Clock::time_point deadline = Clock::now() + options.time_limit;
  initCurlOnce();
  const std::string where = request.method + " " + common::Quote(request.url);

  CurlPtr<CURLU> parsed_url(curl_url());
  if (!parsed_url ||
      curl_url_set(parsed_url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
    return failed(Status::Error(where + ": malformed URL"));
  }
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) return failed(Status::Error(where + ": cannot create an HTTP client"));

  if (Status valid = checkHeaderValues(request.headers); !valid.ok()) {
    return unreachable(Status::Error(where + ": " + valid.message()));
  }
  CurlPtr<curl_slist> header_list;
  for (const auto& [name, value] : request.headers) {
    curl_slist* grown = curl_slist_append(header_list.get(), headerLine(name, value).c_str());
    if (grown == nullptr) return failed(Status::Error(where + ": out of memory"));
    header_list.release();
    header_list.reset(grown);
  }

  ExchangeState state;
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
  // Only the plain-HTTP proxy variables apply; naming the proxy explicitly
  // (empty for none) also honours the upper-case spelling operators use.
  std::string proxy = firstSet(options.get_env, "http_proxy", "HTTP_PROXY").value_or("");
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  std::optional<std::string> no_proxy = firstSet(options.get_env, "no_proxy", "NO_PROXY");
  if (no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy->c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  Transfer result = transfer(h, deadline);

  RequestOutcome outcome;
  outcome.status_code = state.status_code;
  outcome.status_text = state.status_text;
  if (state.stopped_before_body) return outcome;
  if (result.timed_out) {
    Status error = Status::Error(
        StringPrintf("%s: timed out after %lld ms (%s)", where.c_str(),
                     static_cast<long long>(options.time_limit.count()),
                     state.response_received ? "while reading the body" : "before any response"));
    return state.response_received ? failed(std::move(error)) : unreachable(std::move(error));
  }
  if (result.code != CURLE_OK) {
    CURLcode rc = result.code;
    std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    Status error = Status::Error(where + ": " + reason);
    return state.response_received ? failed(std::move(error)) : unreachable(std::move(error));
  }
  if (isHttpError(outcome.status_code)) return outcome;
  return parseBody(std::move(outcome), state.body);
}

}  // namespace instancemetadata
