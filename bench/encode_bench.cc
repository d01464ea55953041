// Encoding cost of one heartbeat line: our encoder against libprotobuf's own
// JSON printer and its binary serialisation, on the same V3 event in one run.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "event/example_events.h"
#include "event/json_encoder.h"
#include "pb/meteringevents.pb.h"

// Counts heap allocations so that the encoder's figure shows how many it
// makes per line (the goal is the output buffer only).
std::atomic<long> g_allocations{0};

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace meteringevents;

// Reports the allocations made inside the timed loop, per iteration.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state)
      : state_(state), start_(g_allocations.load()) {}
  ~AllocationCounter() {
    state_.counters["allocs_per_line"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - start_) / state_.iterations());
  }

 private:
  benchmark::State& state_;
  long start_;
};

void BM_EncodeJson(benchmark::State& state) {
  const MeteringEvent event = event::V3Event();
  AllocationCounter allocations(state);
  for (auto _ : state) {
    common::Result<std::string> line = event::EncodeJson(event);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_EncodeJson);

void BM_LibprotobufMessageToJsonString(benchmark::State& state) {
  const MeteringEvent event = event::V3Event();
  AllocationCounter allocations(state);
  for (auto _ : state) {
    std::string line;
    auto status = google::protobuf::util::MessageToJsonString(event, &line);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_LibprotobufMessageToJsonString);

void BM_LibprotobufSerializeBinary(benchmark::State& state) {
  const MeteringEvent event = event::V3Event();
  AllocationCounter allocations(state);
  for (auto _ : state) {
    std::string bytes = event.SerializeAsString();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_LibprotobufSerializeBinary);

}  // namespace

BENCHMARK_MAIN();
