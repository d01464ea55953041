// What the service manager is told about the output file. Billing reads the
// file, so the daemon is ready only once the file took a line: until then a
// start does not return success, and the manager's status line names the
// file's error ("Output file write failed: open /srv/events.log: read-only
// file system"). Lines still go to standard output and the file is tried
// again with every line, as always; a later failure, and the recovery from
// it, change the status line only.
#pragma once

#include <cstdint>
#include <string>

#include "emit/service_notify.h"
#include "output/heartbeat_logger.h"

namespace emit {

class ReadinessReports {
 public:
  // `file` is the heartbeat output's record of the file's writes; null:
  // ready after the first line, whatever became of it.
  ReadinessReports(ServiceNotifier& notifier, int64_t watchdog_usec,
                   const output::FileWriteRecord* file)
      : notifier_(notifier), watchdog_usec_(watchdog_usec), file_(file) {}

  // After each line: "READY=1" (with the status and the watchdog limit) at
  // the first line the file took, "STATUS=..." when the file's state or
  // error changed since the last report; nothing otherwise. A failed
  // readiness report is logged as a warning; a failed status report is
  // left alone (the next change sends another).
  void AfterLine();

 private:
  void report(bool ok, const std::string& error);

  ServiceNotifier& notifier_;
  int64_t watchdog_usec_;
  const output::FileWriteRecord* file_;
  bool ready_ = false;
  bool reported_ = false;  // a file state has been reported
  bool reported_ok_ = false;
  std::string reported_error_;
};

}  // namespace emit
