#include "emit/run.h"

#include <optional>
#include <string>
#include <utility>

#include "common/fail.h"
#include "common/logger.h"
#include "emit/emission_loop.h"
#include "emit/handover.h"
#include "emit/steady_state.h"
#include "event/assembly.h"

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
// itself (createHeartbeatEventFromParams).
common::Status prepareAndHandOver(const SteadyStateSettings& settings,
                                  const event::EventSettings& event_settings, char* const argv[]) {
  const std::optional<Emitter> emitter = runnableEmitter();
  const meteringevents::MeteringEvent event = event::createHeartbeatEventFromParams(event_settings);
  common::Result<event::EventLine> line = EncodeForEmission(event);
  if (!line.ok()) return line.status();

  if (emitter) {
    // Returns only when the exec failed; the steady state below is the
    // emitter's own, so the lines are the same and only this process's
    // libraries stay mapped.
    warnOfFallback(ExecEmitter(*emitter, argv, EncodeHandoverRecord(settings, *line)));
  }
  return EmitUntilStopped(settings, std::move(line).value());
}

}  // namespace

common::Result<event::EventLine> EncodeForEmission(const meteringevents::MeteringEvent& event) {
  common::Result<event::EventLine> line = event::EventLine::Create(event);
  if (!line.ok()) {
    return common::Status::Error("Unable to marshall metering event: " + line.status().message());
  }
  return line;
}

void run(const SteadyStateSettings& settings, const event::EventSettings& event,
         char* const argv[]) {
  common::Status status = prepareAndHandOver(settings, event, argv);
  if (!status.ok()) common::fail("%s", status.message().c_str());
}

}  // namespace emit
