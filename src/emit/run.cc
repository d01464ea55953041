#include "emit/run.h"

#include <memory>
#include <string>
#include <utility>

#include "common/environment.h"
#include "common/fail.h"
#include "common/logger.h"
#include "common/strings.h"
#include "emit/emission_loop.h"
#include "emit/event_emitter.h"
#include "emit/handoff.h"
#include "event/assembly.h"
#include "output/backups.h"

namespace emit {
namespace {

// run's steps, returning the first failure's message instead of ending the
// process. Reading the period comes first, so a bad period is reported
// before any instance lookup.
common::Status runUntilStopped(const config::ParsedConfig& config,
                               const output::RotatingFile::Options& output,
                               const char* invocation_name) {
  common::Result<int64_t> period = ReadPeriod(config);
  if (!period.ok()) return period.status();
  const meteringevents::MeteringEvent event = event::createHeartbeatEventFromParams(config);
  common::Result<event::EventLine> line = EncodeForEmission(event);
  if (!line.ok()) return line.status();

  EmitterSettings settings{*period, output};
  if (settings.output.path.empty()) {
    settings.output.path = output::DefaultFileName(*output.environment);
  }
  common::Result<std::string> emitter = EmitterPath();
  common::Status handed =
      emitter.ok() ? ExecEmitter(*emitter, invocation_name, settings, *line) : emitter.status();
  // Still here: the emitter is missing or could not start. The loop below
  // is the emitter's own, so the lines are the same; only the steady state
  // keeps this process's libraries mapped.
  common::LOG().Logf(common::Level::kWarning,
                     "Unable to start the emitter, emitting from this process: %s",
                     handed.message().c_str());
  return EmitUntilStopped(*period, std::move(line).value());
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
  if (line.ok()) status = EventEmitter(std::move(line).value()).Emit();
  if (!status.ok()) common::fail("%s", status.message().c_str());
}

void run(const config::ParsedConfig& config, const output::RotatingFile::Options& output,
         const char* invocation_name) {
  common::Status status = runUntilStopped(config, output, invocation_name);
  if (!status.ok()) common::fail("%s", status.message().c_str());
}

}  // namespace emit
