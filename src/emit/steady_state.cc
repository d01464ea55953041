#include "emit/steady_state.h"

#include <memory>
#include <utility>

#include "common/journal_stream.h"
#include "common/logger.h"
#include "emit/emission_loop.h"
#include "emit/event_line_writer.h"
#include "output/heartbeat_logger.h"

namespace emit {

common::Status EmitUntilStopped(const SteadyStateSettings& settings, event::EventLine line) {
  common::Logger heartbeat_logger;
  // The heartbeat lines go to standard output unchanged; only the logger's
  // own failure reports on standard error get the journal's priority.
  if (common::StandardErrorIsJournal()) {
    heartbeat_logger.SetPriorityPrefixes(common::PriorityPrefixes::kOwnFailures);
  }
  output::FileWriteRecord file;
  output::ConfigureHeartbeatLogger(heartbeat_logger, settings.output, {.file_record = &file});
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
  return EmitOnEveryWakeup(writer, **wakeups,
                           {&*notifier, WatchdogMicroseconds(settings.period_seconds), &file});
}

}  // namespace emit
