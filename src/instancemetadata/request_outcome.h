// What one exchange with a metadata endpoint yields: an answer with its
// status and value, or a failure before or after a response arrived.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "common/status.h"
#include "instancemetadata/status_line.h"

namespace instancemetadata {

// True for 201 to 299; 200 is an ordinary answer.
bool isHttpError(int status_code);

// An answer (status and value, no error), or a failure before any response
// arrived (unreachable), or a failure in any other way (failed). Built only
// through the three factories, so a failure always carries its error and an
// answer never does.
class RequestOutcome {
 public:
  enum class Kind { kAnswered, kUnreachable, kFailed };

  // A 201-299 answer has no value: its body is not read.
  static RequestOutcome Answered(StatusLine status, std::optional<boost::json::value> value);
  static RequestOutcome Unreachable(common::Status error);
  static RequestOutcome Failed(common::Status error);

  Kind kind() const { return kind_; }
  bool ok() const { return kind_ == Kind::kAnswered; }
  // Ok for an answer; the failure otherwise.
  const common::Status& error() const { return error_; }
  // 0 without a response.
  int status_code() const { return status_.code; }
  // As received, e.g. "204 No Content".
  const std::string& status_text() const { return status_.text; }
  // A JSON object or the body as a JSON text; none for a failure or a
  // 201-299 answer.
  const std::optional<boost::json::value>& value() const { return value_; }
  std::optional<boost::json::value>& value() { return value_; }

 private:
  RequestOutcome(Kind kind, common::Status error) : kind_(kind), error_(std::move(error)) {}

  Kind kind_;
  common::Status error_;
  StatusLine status_;
  std::optional<boost::json::value> value_;
};

}  // namespace instancemetadata
