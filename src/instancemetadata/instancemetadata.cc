/*
 * Runs one metadata lookup from the caller's options. Endpoints chosen from the environment and
 * the default hosts become a provider table, which is then tried with one set of exchange
 * settings. The result travels back as a LookupOutcome, whose factories set the kind together with
 * the one payload that belongs to it.
 */
#include "instancemetadata/instancemetadata.h"

#include <cassert>

#include "instancemetadata/endpoints.h"
#include "instancemetadata/engine.h"
#include "instancemetadata/http.h"

namespace instancemetadata {

LookupOutcome LookupOutcome::Found(InstanceMetadata metadata) {
  LookupOutcome outcome;
  outcome.kind_ = Kind::kFound;
  outcome.metadata_ = std::move(metadata);
  return outcome;
}

LookupOutcome LookupOutcome::RequestError(common::Status error) {
  assert(!error.ok());
  LookupOutcome outcome;
  outcome.kind_ = Kind::kRequestError;
  outcome.error_ = std::move(error);
  return outcome;
}

const InstanceMetadata& LookupOutcome::metadata() const {
  assert(kind_ == Kind::kFound);
  return metadata_;
}

LookupOutcome LookupMetadata(const LookupOptions& options) {
  // Before the first exchange's clock starts: the set-up is slow the first
  // time and must not eat into any provider's time limit.
  options.transport->SetUp();
  DetectLocalIpFn detect_local_ip =
      options.detect_local_ip ? options.detect_local_ip : [] { return detectLocalIp(); };
  common::Logger& logger = options.logger != nullptr ? *options.logger : common::LOG();
  // The environment and transport are dereferenced without a fallback, so neither may be null;
  // only the logger and the address function have defaults.
  EndpointChoice choice = ChooseEndpoints(*options.environment, options.hosts);
  for (const std::string& warning : choice.warnings) {
    // Passing the warning as an argument keeps a percent sign in it from being read as a format
    // directive.
    logger.Logf(common::Level::kWarning, "%s", warning.c_str());
  }
  std::vector<MetadataProvider> providers = BuildProviderTable(choice.endpoints, detect_local_ip);
  ExchangeOptions exchange;
  exchange.time_limit = options.exchange_time_limit;
  exchange.environment = options.environment;
  exchange.clock = options.clock;
  exchange.transport = options.transport;
  return LookupWithProviders(providers, exchange, logger);
}

}  // namespace instancemetadata
