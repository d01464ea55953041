// Ownership of libcurl's resources: its process-wide set-up, made once, and
// owners that free a transfer's handles on every way out. Only the libcurl
// transport uses them.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace instancemetadata {

// libcurl's process-wide set-up, made once; later calls return at once. The
// first call loads the TLS and resolver libraries, which can take tens of
// milliseconds, so callers make it before any exchange's clock starts.
void InitCurl();
// Whether InitCurl has completed.
bool CurlInitialized();

// Owners of libcurl's handles. CURL and CURLM are the same void type, so
// each kind names its own clean-up.
struct CurlEasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiCleanup {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;

// New handles, made after InitCurl; null when libcurl could not make one.
CurlEasy NewCurlEasy();
CurlMulti NewCurlMulti();

// Owns a libcurl header list ("Name: value" lines).
class CurlHeaderList {
 public:
  CurlHeaderList() = default;
  ~CurlHeaderList();
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;

  // False when libcurl is out of memory; the list is then unchanged.
  bool Append(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace instancemetadata
