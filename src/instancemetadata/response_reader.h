// Follows one metadata response as the transport hands it over: header
// lines (redirects and interim 1xx answers bring several header blocks; only
// the final one counts as the response), then the body, which it keeps up to
// its limit. Kept apart from the transfer so that the response handling can
// be driven without a network.
#pragma once

#include <string>
#include <string_view>

#include "instancemetadata/request_outcome.h"
#include "instancemetadata/status_line.h"
#include "instancemetadata/transport.h"

namespace instancemetadata {

class ResponseReader : public ResponseSink {
 public:
  // One header line as received, line end included. False stops the
  // transfer: a 201-299 answer is complete without its body.
  bool OnHeaderLine(std::string_view line) override;
  // A piece of the body. False stops the transfer: the body is longer than
  // kMaxBodyBytes.
  bool OnBody(std::string_view data) override;

  // Whether the final header block has arrived.
  bool response_received() const { return response_received_; }
  // Whether the transfer was stopped at a 201-299 answer's header.
  bool stopped_before_body() const { return stopped_before_body_; }
  // Whether the body outgrew kMaxBodyBytes.
  bool body_too_long() const { return body_too_long_; }
  const StatusLine& status() const { return status_; }

  // The outcome of a transfer that ran to its end: the answer with its
  // decoded value (none for 201-299), or the failure to decode it, prefixed
  // by `where`.
  RequestOutcome Finish(const std::string& where) const;

 private:
  StatusLine status_;
  bool block_has_location_ = false;
  bool response_received_ = false;
  bool stopped_before_body_ = false;
  bool body_too_long_ = false;
  std::string body_;
};

}  // namespace instancemetadata
