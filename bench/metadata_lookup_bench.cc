// How long the whole metadata lookup takes on a machine without metadata
// services, in units of the per-exchange time limit, beside one exchange to
// the link-local host in the same run. Run it through
// metadata_lookup_bench.sh, which sets up the network namespaces.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/logger.h"
#include "instancemetadata/http.h"
#include "instancemetadata/instancemetadata.h"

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
    if (outcome.metadata || !outcome.error.ok()) state.SkipWithError("a metadata service answered");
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
    if (!outcome.unreachable) state.SkipWithError("the link-local host answered");
  });
}
BENCHMARK(BM_OneExchangeToTheLinkLocalHost)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
