// The transport over libcurl: the one place where a transfer is set up.
#include <algorithm>
#include <string>

#include "instancemetadata/curl_handles.h"
#include "instancemetadata/transport.h"

namespace instancemetadata {
namespace {

// What the callbacks need to hand the response over.
struct Delivery {
  CURL* curl = nullptr;
  ResponseSink* sink = nullptr;
  bool code_told = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  const size_t length = size * count;
  auto* delivery = static_cast<Delivery*>(user);
  return delivery->sink->OnHeaderLine(std::string_view(data, length)) ? length : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  const size_t length = size * count;
  auto* delivery = static_cast<Delivery*>(user);
  if (!delivery->code_told) {
    long code = 0;
    curl_easy_getinfo(delivery->curl, CURLINFO_RESPONSE_CODE, &code);
    delivery->code_told = true;
    delivery->sink->OnStatusCode(static_cast<int>(code));
  }
  return delivery->sink->OnBody(std::string_view(data, length)) ? length : 0;
}

// "Name: value"; an empty value needs libcurl's "Name;" form to be sent at all.
std::string headerLine(const std::string& name, const std::string& value) {
  return value.empty() ? name + ";" : name + ": " + value;
}

void setOptions(CURL* h, const TransferRequest& request, curl_slist* headers, Delivery& delivery,
                char* error_text) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (request.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (!request.only_scheme.empty()) {
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.only_scheme.c_str());
  }
  if (request.redirects == Redirects::kFollowOverHttp) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // libcurl would follow one to FTP, say.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  }
  if (request.proxy) curl_easy_setopt(h, CURLOPT_PROXY, request.proxy->c_str());
  if (request.no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, request.no_proxy->c_str());
  if (!request.user_agent.empty()) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  if (!request.accept_encoding.empty()) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, request.accept_encoding.c_str());
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_pem.empty()) {
    curl_blob ca{const_cast<char*>(request.ca_pem.data()), request.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  if (request.low_speed_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A deadline is kept by run() rather than by libcurl: when libcurl's own
  // timeout fires during a name lookup it waits for the resolver thread
  // (glibc's resolver may take seconds). Abandoning the transfer instead,
  // with quick exit, leaves that lookup to finish on its own thread.
  if (request.deadline) curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &delivery);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &delivery);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
}

struct Ending {
  TransferEnd end = TransferEnd::kCompleted;
  CURLcode code = CURLE_OK;
};

// How long to wait for the transfer's next event, in milliseconds; 0 once
// the deadline has passed. libcurl's own timers may end a wait sooner.
int64_t waitMillis(const std::optional<Deadline>& deadline) {
  constexpr int64_t kLongest = 60000;
  if (!deadline) return kLongest;
  const int64_t left = (deadline->monotonic_micros - deadline->clock->MonotonicMicros()) / 1000;
  return std::clamp<int64_t>(left, 0, kLongest);
}

// Runs the transfer until it ends or the deadline passes, whichever comes
// first; in the second case the transfer is abandoned where it stands.
Ending run(CURL* curl, const std::optional<Deadline>& deadline) {
  CurlMulti multi = NewCurlMulti();
  if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) {
    return {TransferEnd::kCompleted, CURLE_OUT_OF_MEMORY};
  }
  Ending ending;
  int running = 1;
  while (true) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      ending.code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      CURLMsg* message = curl_multi_info_read(multi.get(), &queued);
      ending.code = message != nullptr ? message->data.result : CURLE_OK;
      break;
    }
    const int64_t wait = waitMillis(deadline);
    if (wait <= 0) {
      ending.end = TransferEnd::kTimedOut;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait), nullptr);
  }
  curl_multi_remove_handle(multi.get(), curl);
  return ending;
}

class CurlTransport : public HttpTransport {
 public:
  void SetUp() const override { InitCurl(); }

  TransferResult Run(const TransferRequest& request, ResponseSink& sink) const override {
    CurlEasy curl = NewCurlEasy();
    if (!curl) return {TransferEnd::kNoClient, common::Status(), 0};
    CurlHeaderList headers;
    for (const auto& [name, value] : request.headers) {
      if (!headers.Append(headerLine(name, value))) return {TransferEnd::kOutOfMemory, {}, 0};
    }
    Delivery delivery{curl.get(), &sink};
    char error_text[CURL_ERROR_SIZE] = {};
    setOptions(curl.get(), request, headers.get(), delivery, error_text);

    Ending ending = run(curl.get(), request.deadline);

    TransferResult result;
    result.end = ending.end;
    long code = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
    result.status_code = static_cast<int>(code);
    if (ending.end == TransferEnd::kCompleted && ending.code != CURLE_OK) {
      result.error = common::Status::Error(error_text[0] != '\0' ? error_text
                                                                 : curl_easy_strerror(ending.code));
    }
    return result;
  }
};

}  // namespace

const HttpTransport& HttpTransport::Real() {
  static const CurlTransport* const transport = new CurlTransport();
  return *transport;
}

}  // namespace instancemetadata
