// CPU cost of one emission as the emission loop makes it on every tick:
// stamp the pre-encoded line with the time and a fresh id and write it to both
// destinations (standard output replaced by /dev/null, the output file in a
// temporary directory). In the same run: the same without the two writes
// (the emission's own work), and for scale a one-off emission, which
// encodes the event from the record every time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "config/config.h"
#include "emit/event_line_writer.h"
#include "emit/run.h"
#include "event/assembly.h"
#include "output/heartbeat_logger.h"
#include "settings/settings.h"

namespace {

constexpr char kEventSection[] =
    "[Event]\nInstanceID = i-0123456789abcdef0\nInstanceType = m5.xlarge\nInstanceIP = 10.1.2.3\n"
    "MeteredResourceCRN = crn:example:cluster:0001\nServiceType = TAVRIN\nServiceVersion = "
    "7.2.17\n";

// The heartbeat logger on /dev/null and a fresh output file, and the V1
// event of the configuration above; removes the files at the end.
class Setup {
 public:
  explicit Setup(benchmark::State& state) : state_(state) {
    if (mkdtemp(dir_) == nullptr) {
      state.SkipWithError("mkdtemp");
      return;
    }
    std::string text = std::string("[Output]\nPath = ") + dir_ +
                       "/events.log\nMaxBytes = 104857600\nBackupCount = 3\nperiod = 1\n" +
                       kEventSection;
    config::ParsedConfig config = config::ParseIni(text).value();
    devnull_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    common::Result<emit::SteadyStateSettings> settings = settings::ReadOutputSettings(config);
    if (!settings.ok()) {
      state.SkipWithError("configure");
      return;
    }
    output::initHeartbeatLogger(settings->output, output::HeartbeatSinkOptions{devnull_});
    event::Discovery nothing_found;
    nothing_found.lookup_metadata = [] { return instancemetadata::LookupOutcome{}; };
    event_ =
        event::createHeartbeatEventFromParams(settings::ReadEventSettings(config), nothing_found);
  }
  ~Setup() {
    output::heartbeatLogger().SetOutput(std::make_unique<common::FdWriter>(2, "/dev/stderr"));
    close(devnull_);
    std::string cleanup = std::string("rm -rf ") + dir_;
    if (system(cleanup.c_str()) != 0) state_.SkipWithError("cleanup");
  }
  const meteringevents::MeteringEvent& event() const { return event_; }

 private:
  benchmark::State& state_;
  char dir_[24] = "/tmp/emit-bench-XXXXXX";
  int devnull_ = -1;
  meteringevents::MeteringEvent event_;
};

void BM_EmitterEmit(benchmark::State& state) {
  Setup setup(state);
  emit::EventLineWriter writer(emit::EncodeForEmission(setup.event()).value(),
                               output::heartbeatLogger());
  for (auto _ : state) {
    if (!writer.emitEvent().ok()) state.SkipWithError("emit");
  }
}
BENCHMARK(BM_EmitterEmit)->Iterations(20000);

// Discards the bytes: what remains is the emission's own work, without the
// two write(2) calls.
class DiscardingWriter : public common::Writer {
 public:
  common::WriteResult Write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return {bytes.size(), common::Status()};
  }
};

void BM_EmitterEmitWithoutWrites(benchmark::State& state) {
  Setup setup(state);
  common::Logger logger;
  logger.SetFormatter(std::make_unique<common::LogFormatter>());
  logger.SetOutput(std::make_unique<DiscardingWriter>());
  emit::EventLineWriter writer(emit::EncodeForEmission(setup.event()).value(), logger);
  for (auto _ : state) {
    if (!writer.emitEvent().ok()) state.SkipWithError("emit");
  }
}
BENCHMARK(BM_EmitterEmitWithoutWrites)->Iterations(200000);

void BM_EmitEventOneOff(benchmark::State& state) {
  Setup setup(state);
  for (auto _ : state) {
    emit::EventLineWriter(emit::EncodeForEmission(setup.event()).value(), output::heartbeatLogger())
        .emitEvent();
  }
}
BENCHMARK(BM_EmitEventOneOff)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
