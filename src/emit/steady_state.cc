#include "emit/steady_state.h"

#include <memory>
#include <utility>

#include "common/logger.h"
#include "emit/emission_loop.h"
#include "emit/event_line_writer.h"
#include "output/heartbeat_logger.h"

namespace emit {

common::Status EmitUntilStopped(const SteadyStateSettings& settings, event::EventLine line) {
  common::Logger heartbeat_logger;
  output::ConfigureHeartbeatLogger(heartbeat_logger, settings.output, {});
  common::Result<std::unique_ptr<WakeupSource>> wakeups =
      StartTickerAndStopSignals(settings.period_seconds);
  if (!wakeups.ok()) return wakeups.status();
  EventLineWriter writer(std::move(line), heartbeat_logger);
  return EmitOnEveryWakeup(writer, **wakeups);
}

}  // namespace emit
