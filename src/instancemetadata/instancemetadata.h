// Instance discovery: asks the instance-metadata services of the cloud
// providers (AWS, in two ways, Azure and Google Compute Engine), in a fixed
// order, for the id, type and address of the machine the daemon runs on.
// LookupMetadata runs on the caller's thread and makes one request at a time.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/clock.h"
#include "common/environment.h"
#include "common/logger.h"
#include "common/status.h"
#include "instancemetadata/defaults.h"
#include "instancemetadata/endpoints.h"
#include "instancemetadata/transport.h"

namespace instancemetadata {

struct InstanceMetadata {
  std::string InstanceId;
  std::string InstanceType;
  std::string InstanceIp;
};

// How a lookup ended: with metadata (a provider answered and its answer was
// accepted), with the error "request returned error [%d]: %s" (a 201-299
// answer ended the lookup), or with neither (no provider gave an accepted
// answer). Built only through the factories, so no other mix exists.
class LookupOutcome {
 public:
  enum class Kind { kFound, kRequestError, kNothingFound };

  static LookupOutcome Found(InstanceMetadata metadata);
  static LookupOutcome RequestError(common::Status error);
  static LookupOutcome NothingFound() { return LookupOutcome(); }
  // Nothing found.
  LookupOutcome() = default;

  Kind kind() const { return kind_; }
  // The metadata; only for kFound.
  const InstanceMetadata& metadata() const;
  // The error; ok unless kRequestError.
  const common::Status& error() const { return error_; }

 private:
  Kind kind_ = Kind::kNothingFound;
  InstanceMetadata metadata_;
  common::Status error_;
};

struct LookupOptions {
  // Where the metadata services are when no variable says otherwise.
  EndpointDefaults hosts;
  // The limit for each whole exchange, redirects and body included.
  std::chrono::milliseconds exchange_time_limit = kExchangeTimeLimit;
  // Where the proxy variables and the endpoints' variables
  // (AWS_EC2_METADATA_SERVICE_ENDPOINT, _ENDPOINT_MODE, AWS_EC2_METADATA_DISABLED,
  // GCE_METADATA_HOST) are read.
  const common::Environment* environment = &common::Environment::Process();
  // Keeps each exchange's time limit.
  common::Clock* clock = &common::Clock::Real();
  // What carries the exchanges.
  const HttpTransport* transport = &HttpTransport::Real();
  // The machine's own address for providers that give none; empty resolves
  // the host name.
  std::function<common::Result<std::string>()> detect_local_ip;
  // Where progress and failures are logged; null logs to common::LOG().
  common::Logger* logger = nullptr;
};

// Warns once about each endpoint variable it ignores, before the first
// provider's turn.
LookupOutcome LookupMetadata(const LookupOptions& options = {});

}  // namespace instancemetadata
