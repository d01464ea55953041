#include "instancemetadata/instancemetadata.h"

#include "instancemetadata/engine.h"

namespace instancemetadata {

LookupOutcome LookupMetadata(const LookupOptions& options) {
  DetectLocalIpFn detect_local_ip =
      options.detect_local_ip ? options.detect_local_ip : [] { return detectLocalIp(); };
  std::vector<MetadataProvider> providers =
      BuildProviderTable({options.link_local_host, options.metadata_server_host}, detect_local_ip);
  ExchangeOptions exchange;
  exchange.time_limit = options.exchange_time_limit;
  if (options.get_env) exchange.get_env = options.get_env;
  common::Logger& logger = options.logger != nullptr ? *options.logger : common::LOG();
  return LookupWithProviders(providers, exchange, logger);
}

}  // namespace instancemetadata
