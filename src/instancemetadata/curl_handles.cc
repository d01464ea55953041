/*
 * Funnels each new easy or multi handle through a once-only global set-up, and grows and frees a
 * header list by its head pointer.
 */
#include "instancemetadata/curl_handles.h"

#include <atomic>
#include <mutex>

namespace instancemetadata {
namespace {

std::atomic<bool> curl_initialized{false};

}  // namespace

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    curl_initialized.store(true);
  });
}

bool CurlInitialized() { return curl_initialized.load(); }

CurlEasy NewCurlEasy() {
  InitCurl();
  return CurlEasy(curl_easy_init());
}

CurlMulti NewCurlMulti() {
  InitCurl();
  return CurlMulti(curl_multi_init());
}

CurlHeaderList::~CurlHeaderList() { curl_slist_free_all(list_); }

bool CurlHeaderList::Append(const std::string& line) {
  // Kept in a temporary because overwriting list_ with null would lose the nodes the destructor
  // must free.
  curl_slist* grown = curl_slist_append(list_, line.c_str());
  if (grown == nullptr) return false;
  list_ = grown;
  return true;
}

}  // namespace instancemetadata
