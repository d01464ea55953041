#include "emit/steady_state.h"

#include <memory>
#include <utility>

#include "common/logger.h"
#include "emit/emission_loop.h"
#include "emit/event_line_writer.h"
#include "output/heartbeat_logger.h"
#include "sandbox/confine.h"

namespace emit {

common::Status EmitUntilStopped(const SteadyStateSettings& settings, event::EventLine line) {
  common::Logger heartbeat_logger;
  output::ConfigureHeartbeatLogger(heartbeat_logger, settings.output, {});
  common::Result<std::unique_ptr<WakeupSource>> wakeups =
      StartTickerAndStopSignals(settings.period_seconds);
  if (!wakeups.ok()) return wakeups.status();
  EventLineWriter writer(std::move(line), heartbeat_logger);
  // Under a service manager that asked for reports ($NOTIFY_SOCKET); one that
  // can't be reached is said once and the daemon runs on without reports.
  common::Result<ServiceNotifier> notifier = ServiceNotifier::FromEnvironment();
  if (!notifier.ok()) {
    common::LOG().Logf(common::Level::kWarning, "%s", notifier.status().message().c_str());
    notifier = ServiceNotifier();
  }
  // Everything the loop needs is open: from here on the process gives up
  // what it doesn't need, as far as the kernel lets it.
  sandbox::ConfineSteadyState(settings.output);
  return EmitOnEveryWakeup(writer, **wakeups,
                           {&*notifier, WatchdogMicroseconds(settings.period_seconds)});
}

}  // namespace emit
