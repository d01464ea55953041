#include "emit/steady_state.h"

#include <memory>
#include <utility>

#include "common/logger.h"
#include "emit/emission_loop.h"
#include "emit/event_line_writer.h"
#include "output/heartbeat_logger.h"
#include "sandbox/confine.h"

namespace emit {
namespace {

// How long the stop waits for the rest of a line that standard output took
// only in part: with the final line's own wait on a stream (250 ms) and that
// of its report on standard error, the stop still ends within a second.
constexpr int kFinishLineMs = 500;

}  // namespace

common::Status EmitUntilStopped(const SteadyStateSettings& settings, event::EventLine line) {
  common::Logger& heartbeat_logger = output::heartbeatLogger();
  // The heartbeat lines go to standard output unchanged; only the logger's
  // own failure reports on standard error get the journal's priority, where
  // the process found standard error to be the journal (LOG's prefixes).
  if (common::LOG().priority_prefixes() != common::PriorityPrefixes::kNone) {
    heartbeat_logger.SetPriorityPrefixes(common::PriorityPrefixes::kOwnFailures);
  }
  // Lives until the process ends, like the logger whose writes it records.
  static output::FileWriteRecord file;
  common::StreamWriter* const standard_output =
      output::initHeartbeatLogger(settings.output, {.file_record = &file});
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
  // At the stop, a line that standard output took only in part gets its
  // chance to end before the final event, so that its reader is not left
  // with a torn last line; the whole stop stays within a second.
  const auto finish_line = [standard_output] { standard_output->FinishLine(kFinishLineMs); };
  return EmitOnEveryWakeup(
      writer, **wakeups,
      {&*notifier, WatchdogMicroseconds(settings.period_seconds), finish_line, &file});
}

}  // namespace emit
