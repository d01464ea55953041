/*
 * Hands the same bytes to each destination in turn and reduces their results to one, the earliest
 * failure.
 */
#include "output/fanout_writer.h"

#include <optional>
#include <utility>

namespace output {

FanOutWriter::FanOutWriter(std::vector<std::unique_ptr<common::Writer>> destinations)
    : destinations_(std::move(destinations)) {}

common::WriteResult FanOutWriter::Write(std::string_view bytes) {
  std::optional<common::WriteResult> first_failure;
  for (const auto& destination : destinations_) {
    common::WriteResult result = destination->Write(bytes);
    // Results after the first failure are dropped, but the loop goes on so that the remaining
    // destinations still get the bytes.
    if (first_failure) continue;
    if (!result.status.ok()) {
      first_failure = std::move(result);
    } else if (result.written < bytes.size()) {
      first_failure = common::WriteResult{result.written, common::Status::Error("short write")};
    }
  }
  if (first_failure) return std::move(*first_failure);
  return {bytes.size(), common::Status()};
}

}  // namespace output
