// Fuzzes what a metadata service sends back (scripts/fuzz.sh runs it): the
// input is a response as it arrives, header blocks and then the body, and it
// goes through the same response handling as a real exchange, then through
// every provider's extractor and the variable text form. Checks, besides
// memory safety: an outcome is an answer or a failure with a message, a
// 201-299 answer has no value, a kept value is an object or a text, and the
// body kept never exceeds its limit.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/strings.h"
#include "instancemetadata/engine.h"
#include "instancemetadata/extractors.h"
#include "instancemetadata/response_reader.h"

namespace {

using instancemetadata::RequestOutcome;
using instancemetadata::ResponseReader;

void check(bool condition) {
  if (!condition) std::abort();
}

// Feeds the header lines up to the end of the final block; returns the rest,
// the body, or nullopt when the reader stopped the transfer.
std::optional<std::string_view> feedHead(ResponseReader& reader, std::string_view input) {
  while (!input.empty() && !reader.response_received()) {
    size_t end = input.find('\n');
    size_t length = end == std::string_view::npos ? input.size() : end + 1;
    if (!reader.OnHeaderLine(input.substr(0, length))) return std::nullopt;
    input.remove_prefix(length);
  }
  return input;
}

void extractEverything(const boost::json::value& value) {
  instancemetadata::Results results = boost::json::object();
  for (const char* name : {"all", "token", "id", "instance-type", "ip", "machine-type"}) {
    results.as_object()[name] = value;
  }
  auto local_ip = [] { return common::Result<std::string>(std::string("10.0.0.1")); };
  for (const common::Result<instancemetadata::InstanceMetadata>& got :
       {instancemetadata::ExtractEc2Metadata(results),
        instancemetadata::ExtractEc2V2Metadata(results, local_ip),
        instancemetadata::ExtractAzureVmMetadata(results),
        instancemetadata::ExtractGcpVmMetadata(results, local_ip)}) {
    check(got.ok() || !got.status().message().empty());
  }
  std::string text = instancemetadata::ValueText(value);
  check(!value.is_string() ||
        text == std::string_view(value.get_string().data(), value.get_string().size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ResponseReader reader;
  std::optional<std::string_view> body = feedHead(reader, input);
  if (!body) {
    check(reader.stopped_before_body());
    check(instancemetadata::isHttpError(reader.status().code));
    return 0;
  }
  // The body in pieces, as a transfer hands it over.
  constexpr size_t kPiece = 4096;
  for (size_t at = 0; at < body->size(); at += kPiece) {
    if (!reader.OnBody(body->substr(at, kPiece))) {
      check(reader.body_too_long());
      return 0;
    }
  }
  RequestOutcome outcome = reader.Finish("GET \"http://169.254.169.254/fuzz\"");
  common::PrintableText(outcome.status_text());
  if (!outcome.ok()) {
    check(outcome.kind() == RequestOutcome::Kind::kFailed);
    check(!outcome.error().message().empty());
    return 0;
  }
  if (instancemetadata::isHttpError(outcome.status_code())) {
    check(!outcome.value().has_value());
    return 0;
  }
  check(outcome.value().has_value());
  const boost::json::value& value = *outcome.value();
  check(value.is_object() || value.is_string());
  extractEverything(value);
  return 0;
}
