// Fuzzes the streaming node list reader (scripts/fuzz.sh runs it). Checks,
// besides memory safety: the outcome does not depend on where the input is
// split into pieces, and input that nlohmann's parser accepts as JSON is
// never refused for its syntax (only for a node field of the wrong type, too
// long a kept text or too deep a nesting).
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "instancemetadata/node_list_reader.h"

namespace {

struct Outcome {
  std::string error;
  bool found;
  std::string label;
  std::vector<std::string> addresses;
  uint64_t address_count;

  // Where the input is split may change which of two faults is met first
  // (a string of the wrong type that also holds a control character, say)
  // and the byte a syntax error is placed at, but never whether the input is
  // refused nor what was read before.
  bool operator==(const Outcome& other) const {
    return error.empty() == other.error.empty() && found == other.found && label == other.label &&
           addresses == other.addresses && address_count == other.address_count;
  }
};

// Errors about the JSON text itself, as opposed to the list's content and
// the parser's own limits (nesting depth; an exponent beyond what it counts,
// such as 5e-8888888888888888888, which nlohmann reads as 0).
bool IsSyntaxError(const std::string& error) {
  for (const char* kind :
       {"invalid JSON", "data after the end", "unexpected end", "unpaired UTF-16"}) {
    if (error.find(kind) != std::string::npos) return true;
  }
  return false;
}

Outcome Read(std::string_view input, size_t piece) {
  instancemetadata::NodeListReader reader("10.0.0.1", "k/serviceFeature");
  common::Status status;
  for (size_t at = 0; at < input.size() && status.ok(); at += piece) {
    status = reader.Feed(input.substr(at, piece));
  }
  if (status.ok()) status = reader.Finish();
  return {status.message(), reader.found(), reader.label(), reader.addresses(),
          reader.address_count()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 17 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = Read(input, input.size() + 1);
  if (!(Read(input, piece) == whole)) std::abort();
  // nlohmann's parser takes a NUL byte for the end of the input; no oracle then.
  bool has_nul = input.find('\0') != std::string_view::npos;
  // Valid JSON is never refused for its syntax.
  if (IsSyntaxError(whole.error) && !has_nul && nlohmann::json::accept(input)) std::abort();
  return 0;
}
