/*
 * Builds the three kinds of outcome through one private constructor, with only an answer filling
 * in the status line and value.
 */
#include "instancemetadata/request_outcome.h"

#include <utility>

namespace instancemetadata {

// Both ends are included: 201 and 299 give true, 200 and 300 false.
bool isHttpError(int status_code) { return status_code >= 201 && status_code <= 299; }

RequestOutcome RequestOutcome::Answered(StatusLine status,
                                        std::optional<boost::json::value> value) {
  RequestOutcome outcome(Kind::kAnswered, common::Status());
  outcome.status_ = std::move(status);
  outcome.value_ = std::move(value);
  return outcome;
}

RequestOutcome RequestOutcome::Unreachable(common::Status error) {
  return RequestOutcome(Kind::kUnreachable, std::move(error));
}

RequestOutcome RequestOutcome::Failed(common::Status error) {
  return RequestOutcome(Kind::kFailed, std::move(error));
}

}  // namespace instancemetadata
