#include "emit/run.h"

#include <optional>
#include <string>
#include <utility>

#include "common/fail.h"
#include "common/logger.h"
#include "common/strings.h"
#include "emit/emission_loop.h"
#include "emit/event_line_writer.h"
#include "emit/handover.h"
#include "emit/steady_state.h"
#include "event/assembly.h"
#include "output/heartbeat_logger.h"

namespace emit {
namespace {

void warnOfFallback(const common::Status& reason) {
  common::LOG().Logf(common::Level::kWarning,
                     "Unable to start the emitter, emitting from this process: %s",
                     reason.message().c_str());
}

// The emitter, opened, when it can be run; otherwise the fallback is
// reported here, before the event is assembled and instance discovery logs
// its lookups, and there is none.
std::optional<Emitter> runnableEmitter() {
  common::Result<std::string> path = EmitterPath();
  if (!path.ok()) {
    warnOfFallback(path.status());
    return std::nullopt;
  }
  common::Result<Emitter> emitter = OpenEmitter(*path);
  if (!emitter.ok()) {
    warnOfFallback(emitter.status());
    return std::nullopt;
  }
  return std::move(emitter).value();
}

// run's steps. Returns the first failure's message instead of ending the
// process, except for the event's assembly, which ends it through fail
// itself (createHeartbeatEventFromParams). Reading the period comes first,
// so a bad period is reported before any instance lookup.
common::Status prepareAndHandOver(const config::ParsedConfig& config,
                                  const output::RotatingFile::Options& output, char* const argv[]) {
  common::Result<int64_t> period = ReadPeriod(config);
  if (!period.ok()) return period.status();
  const std::optional<Emitter> emitter = runnableEmitter();
  const meteringevents::MeteringEvent event = event::createHeartbeatEventFromParams(config);
  common::Result<event::EventLine> line = EncodeForEmission(event);
  if (!line.ok()) return line.status();

  const SteadyStateSettings settings{*period, output};
  if (emitter) {
    // Returns only when the exec failed; the steady state below is the
    // emitter's own, so the lines are the same and only this process's
    // libraries stay mapped.
    warnOfFallback(ExecEmitter(*emitter, argv, EncodeHandoverRecord(settings, *line)));
  }
  return EmitUntilStopped(settings, std::move(line).value());
}

}  // namespace

common::Result<int64_t> ReadPeriod(const config::ParsedConfig& config) {
  common::Result<std::string> value = config::RequiredConfig(config, "Output", "period");
  if (!value.ok()) return value.status();
  common::Result<int64_t> period = config::ParseInteger(*value);
  if (!period.ok()) {
    return common::Status::Error(
        common::StringPrintf("Expected 'Output.period' to be of type int, but got '%s'",
                             period.status().message().c_str()));
  }
  if (*period <= 0 || *period > kMaxPeriodSeconds) {
    return common::Status::Error(common::StringPrintf(
        "Expected 'Output.period' to be a number of seconds from 1 to %lld, but got '%s'",
        static_cast<long long>(kMaxPeriodSeconds), value->c_str()));
  }
  return *period;
}

common::Result<event::EventLine> EncodeForEmission(const meteringevents::MeteringEvent& event) {
  common::Result<event::EventLine> line = event::EventLine::Create(event);
  if (!line.ok()) {
    return common::Status::Error("Unable to marshall metering event: " + line.status().message());
  }
  return line;
}

void emitEvent(const meteringevents::MeteringEvent& event) {
  common::Result<event::EventLine> line = EncodeForEmission(event);
  common::Status status = line.status();
  if (line.ok())
    status = EventLineWriter(std::move(line).value(), output::heartbeatLogger()).Write();
  if (!status.ok()) common::fail("%s", status.message().c_str());
}

void run(const config::ParsedConfig& config, const output::RotatingFile::Options& output,
         char* const argv[]) {
  common::Status status = prepareAndHandOver(config, output, argv);
  if (!status.ok()) common::fail("%s", status.message().c_str());
}

}  // namespace emit
