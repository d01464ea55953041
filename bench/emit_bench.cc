// CPU cost of one emission: copy, stamp, id, encode and the write to both
// destinations (standard output replaced by /dev/null, the output file in a
// temporary directory), as the emission loop does on every tick.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "config/config.h"
#include "emit/emission_loop.h"
#include "event/assembly.h"
#include "output/heartbeat_logger.h"

namespace {

constexpr char kEventSection[] =
    "[Event]\nInstanceID = i-0123456789abcdef0\nInstanceType = m5.xlarge\nInstanceIP = 10.1.2.3\n"
    "MeteredResourceCRN = crn:example:cluster:0001\nServiceType = TAVRIN\nServiceVersion = 7.2.17\n";

void BM_EmitEvent(benchmark::State& state) {
  char dir[] = "/tmp/emit-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string text = std::string("[Output]\nPath = ") + dir +
                     "/events.log\nMaxBytes = 104857600\nBackupCount = 3\nperiod = 1\n" +
                     kEventSection;
  config::ParsedConfig config = config::ParseIni(text).value();
  int devnull = open("/dev/null", O_WRONLY);
  output::ConfigureHeartbeatLogger(output::heartbeatLogger(), config,
                                   output::HeartbeatSinkOptions{devnull});
  event::Discovery nothing_found;
  nothing_found.lookup_metadata = [] { return instancemetadata::LookupOutcome{}; };
  meteringevents::MeteringEvent event = event::createHeartbeatEventFromParams(config, nothing_found);
  for (auto _ : state) emit::emitEvent(event);
  close(devnull);
  std::string cleanup = std::string("rm -rf ") + dir;
  if (system(cleanup.c_str()) != 0) state.SkipWithError("cleanup");
}
BENCHMARK(BM_EmitEvent)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
