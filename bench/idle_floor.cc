// The footprint floor for the daemon's benchmark: a process that has loaded
// and initialised libcurl and libprotobuf, and then only sleeps.
#include <curl/curl.h>
#include <google/protobuf/stubs/common.h>
#include <unistd.h>

int main() {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  while (true) pause();
}
