// Fuzzes the streaming node list scanner. Not part of the normal build:
//   clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     fuzz/node_list_scanner_fuzz.cc src/instancemetadata/node_list_scanner.cc \
//     src/common/strings.cc -o /tmp/node_list_scanner_fuzz
//   /tmp/node_list_scanner_fuzz -max_total_time=120 -max_len=4096
// Checks, besides memory safety: the outcome does not depend on where the
// input is split into pieces, and input that is well-formed JSON is never
// refused for its syntax (only for a node field of the wrong type or too deep
// a nesting).
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "instancemetadata/node_list_scanner.h"

namespace {

struct Outcome {
  std::string error;
  bool found;
  std::string label;
  std::vector<std::string> addresses;
  bool operator==(const Outcome&) const = default;
};

Outcome Scan(std::string_view input, size_t piece) {
  instancemetadata::NodeListScanner scanner("10.0.0.1", "k/serviceFeature");
  common::Status status;
  for (size_t at = 0; at < input.size() && status.ok(); at += piece) {
    status = scanner.Feed(input.substr(at, piece));
  }
  if (status.ok()) status = scanner.Finish();
  return {status.message(), scanner.found(), scanner.label(), scanner.addresses()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 17 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = Scan(input, input.size() + 1);
  if (!(Scan(input, piece) == whole)) std::abort();
  // nlohmann's parser takes a NUL byte for the end of the input; no oracle then.
  bool has_nul = input.find('\0') != std::string_view::npos;
  if (!whole.error.empty() && !has_nul && nlohmann::json::accept(input) &&
      whole.error.find(" holds ") == std::string::npos &&
      whole.error.find("nesting deeper") == std::string::npos) {
    std::abort();
  }
  return 0;
}
