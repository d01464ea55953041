// The emitter: the daemon's steady state, which the start-up process
// replaces itself with once the event is encoded (emit/handover.h). Started
// with the daemon's own command line, which it leaves alone; what it runs
// with comes in the hand-over record. Not run by hand.
#include <signal.h>
#include <sys/prctl.h>

#include <cstring>
#include <memory>
#include <utility>

#include "common/fail.h"
#include "common/journal_stream.h"
#include "common/logger.h"
#include "emit/handover.h"
#include "emit/steady_state.h"

int main(int argc, char** argv) {
  // As in the start-up process: a write past the file size limit is a failed
  // write (EFBIG), not the end of the daemon.
  signal(SIGXFSZ, SIG_IGN);
  common::LOG().SetFormatter(std::make_unique<common::LogFormatter>());
  if (common::StandardErrorIsJournal()) {
    common::LOG().SetPriorityPrefixes(common::PriorityPrefixes::kEveryLine);
  }
  // The process keeps the name it started under: it is still the daemon.
  if (argc > 0) {
    const char* slash = std::strrchr(argv[0], '/');
    prctl(PR_SET_NAME, slash != nullptr ? slash + 1 : argv[0]);
  }
  emit::HandedRecord handed = emit::TakeHandedRecord();
  if (!handed.record.ok()) {
    common::failWithStatus(handed.refusal_exit_status, "%s",
                           handed.record.status().message().c_str());
  }
  common::Status status =
      emit::EmitUntilStopped(handed.record->settings, std::move(handed.record->line));
  if (!status.ok()) common::fail("%s", status.message().c_str());
  return 0;
}
