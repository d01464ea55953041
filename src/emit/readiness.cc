/*
 * Compares the file's state after each line with the last one reported and passes on only a
 * difference. An error's text is compared too, so one failure turning into another is reported.
 */
#include "emit/readiness.h"

#include "common/logger.h"

namespace emit {

void ReadinessReports::AfterLine() {
  if (!notifier_.active()) return;
  const bool ok = file_ == nullptr || !file_->written || file_->last.ok();
  // Most lines change nothing: compared without building any text.
  if (reported_ && ok == reported_ok_ && (ok || file_->last.message() == reported_error_)) return;
  report(ok, ok ? std::string() : file_->last.message());
}

void ReadinessReports::report(bool ok, const std::string& error) {
  reported_ = true;
  reported_ok_ = ok;
  reported_error_ = error;
  std::string status;
  if (file_ != nullptr) {
    status = ok ? "Writing events to " + file_->filename : "Output file write failed: " + error;
  }
  if (ok && !ready_) {
    ready_ = true;
    if (common::Status sent = notifier_.Ready(watchdog_usec_, status); !sent.ok()) {
      common::LOG().Logf(common::Level::kWarning, "%s", sent.message().c_str());
    }
    return;
  }
  // Reached for a failure, before or after readiness, and for a recovery once ready_ is set.
  notifier_.SetStatus(status);
}

}  // namespace emit
