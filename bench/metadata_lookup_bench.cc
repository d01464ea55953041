// How long the whole metadata lookup takes on a machine without metadata
// services, in units of the per-exchange time limit, beside one exchange to
// the link-local host in the same run. Run it through
// metadata_lookup_bench.sh, which sets up the network namespaces.
//
// Also, without any network: what decoding a body costs (one depth-limited
// pass of Boost.JSON) beside Boost.JSON's own parse of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/logger.h"
#include "instancemetadata/http.h"
#include "instancemetadata/instancemetadata.h"
#include "instancemetadata/response_body.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kLimitSeconds = 0.1;  // the production exchange limit

class DiscardWriter : public common::Writer {
 public:
  common::WriteResult Write(std::string_view bytes) override { return {bytes.size(), {}}; }
};

std::string scenario() {
  const char* name = std::getenv("HBGEN_BENCH_SCENARIO");
  return name != nullptr ? name : "unnamed network";
}

// Runs `once` per iteration and reports the mean and the slowest run in
// exchange limits.
template <typename Fn>
void measure(benchmark::State& state, Fn once) {
  double total = 0;
  double slowest = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    once();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    total += seconds;
    slowest = std::max(slowest, seconds);
  }
  state.counters["limits"] = total / static_cast<double>(state.iterations()) / kLimitSeconds;
  state.counters["max_limits"] = slowest / kLimitSeconds;
  state.SetLabel(scenario());
}

void BM_LookupWithoutMetadataServices(benchmark::State& state) {
  common::Logger quiet;
  quiet.SetOutput(std::make_unique<DiscardWriter>());
  instancemetadata::LookupOptions options;  // the production hosts and limit
  options.logger = &quiet;
  measure(state, [&] {
    instancemetadata::LookupOutcome outcome = instancemetadata::LookupMetadata(options);
    if (outcome.kind() != instancemetadata::LookupOutcome::Kind::kNothingFound)
      state.SkipWithError("a metadata service answered");
  });
}
BENCHMARK(BM_LookupWithoutMetadataServices)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

void BM_OneExchangeToTheLinkLocalHost(benchmark::State& state) {
  measure(state, [&] {
    instancemetadata::RequestOutcome outcome = instancemetadata::attemptLookupProvider(
        {"GET", "http://169.254.169.254/latest/dynamic/instance-identity/document", {}});
    if (outcome.kind() != instancemetadata::RequestOutcome::Kind::kUnreachable)
      state.SkipWithError("the link-local host answered");
  });
}
BENCHMARK(BM_OneExchangeToTheLinkLocalHost)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

// An Azure instance document of the usual size (about 2 KB).
const std::string& azureDocument() {
  static const std::string document = [] {
    nlohmann::json interface = {
        {"ipv4",
         {{"ipAddress", {{{"privateIpAddress", "10.144.133.132"}, {"publicIpAddress", ""}}}},
          {"subnet", {{{"address", "10.144.133.128"}, {"prefix", "26"}}}}}},
        {"ipv6", {{"ipAddress", nlohmann::json::array()}}},
        {"macAddress", "0011AAFFBB22"}};
    nlohmann::json compute = {{"azEnvironment", "AzurePublicCloud"},
                              {"location", "westeurope"},
                              {"name", "examplevmname"},
                              {"offer", "UbuntuServer"},
                              {"osType", "Linux"},
                              {"placementGroupId", ""},
                              {"platformFaultDomain", "0"},
                              {"platformUpdateDomain", "0"},
                              {"publisher", "Canonical"},
                              {"resourceGroupName", "macikgo-test-may-23"},
                              {"sku", "18.04-LTS"},
                              {"subscriptionId", "8d10da13-8125-4ba9-a717-bf7490507b3d"},
                              {"tags", "baz:bash;foo:bar"},
                              {"version", "18.04.201905140"},
                              {"vmId", "02aab8a4-74ef-476e-8182-f6d2ba4166a6"},
                              {"vmScaleSetName", ""},
                              {"vmSize", "Standard_A3"},
                              {"zone", ""}};
    return nlohmann::json{{"compute", compute}, {"network", {{"interface", {interface}}}}}.dump(2);
  }();
  return document;
}

void BM_DecodeBody(benchmark::State& state) {
  for (auto _ : state) {
    common::Result<boost::json::value> value = instancemetadata::DecodeBody(azureDocument());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * azureDocument().size()));
}
BENCHMARK(BM_DecodeBody);

// The library's own parse into its value: what the decoder's number reading
// and checks add.
void BM_ParseBodyOnly(benchmark::State& state) {
  for (auto _ : state) {
    boost::json::value value = boost::json::parse(azureDocument());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * azureDocument().size()));
}
BENCHMARK(BM_ParseBodyOnly);

}  // namespace

BENCHMARK_MAIN();
