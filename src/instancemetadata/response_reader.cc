/*
 * Header lines update one status, block by block, until a blank line closes a block that is
 * neither interim nor a followed redirect; the body pieces then gather in a buffer that Finish
 * decodes once the transfer has ended.
 */
#include "instancemetadata/response_reader.h"

#include <optional>
#include <utility>

#include "common/ascii.h"
#include "instancemetadata/response_body.h"

namespace instancemetadata {

bool ResponseReader::OnHeaderLine(std::string_view raw) {
  if (std::optional<StatusLine> status = ParseStatusLine(raw)) {
    status_ = std::move(*status);
    // A Location from an earlier redirect's block must not make this block count as a redirect
    // too.
    block_has_location_ = false;
    return true;
  }
  std::string_view line = WithoutLineEnd(raw);
  if (common::StartsWithIgnoreAsciiCase(line, "location:")) {
    block_has_location_ = true;
    return true;
  }
  if (!line.empty()) return true;
  // The blank line ending a header block.
  bool interim = status_.code >= 100 && status_.code < 200;
  bool redirect = status_.code >= 300 && status_.code < 400 && block_has_location_;
  if (interim || redirect) return true;
  response_received_ = true;
  if (isHttpError(status_.code)) {
    stopped_before_body_ = true;
    return false;
  }
  return true;
}

bool ResponseReader::OnBody(std::string_view data) {
  // The subtraction cannot wrap, because body_ never grows past kMaxBodyBytes. A piece that would
  // cross the limit is dropped whole.
  if (data.size() > kMaxBodyBytes - body_.size()) {
    body_too_long_ = true;
    return false;
  }
  body_.append(data);
  return true;
}

RequestOutcome ResponseReader::Finish(const std::string& where) const {
  if (isHttpError(status_.code)) return RequestOutcome::Answered(status_, std::nullopt);
  common::Result<boost::json::value> value = DecodeBody(body_);
  if (!value.ok())
    return RequestOutcome::Failed(common::Status::Error(where + ": " + value.status().message()));
  return RequestOutcome::Answered(status_, std::move(value).value());
}

}  // namespace instancemetadata
