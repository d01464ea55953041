// Ownership of libcurl's resources: its process-wide set-up, made once, and
// owners that free a transfer's handles on every way out. Only the libcurl
// transport uses them.
#pragma once

#include <curl/curl.h>

#include <string>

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

// Owns one libcurl multi handle, made after InitCurl. get() is null when
// libcurl could not make one.
class CurlMulti {
 public:
  CurlMulti();
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  CURLM* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  CURLM* handle_;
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

}  // namespace instancemetadata
