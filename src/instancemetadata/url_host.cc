/*
 * Parses a URL with libcurl and copies out its host, keeping a malformed URL apart from one
 * without a host.
 */
#include "instancemetadata/url_host.h"

#include <curl/curl.h>

#include <memory>

namespace instancemetadata {

std::optional<std::string> UrlHost(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
    return std::string();
  }
  std::string text(host);
  // libcurl allocated this string, so it is freed here, after the copy.
  curl_free(host);
  return text;
}

}  // namespace instancemetadata
