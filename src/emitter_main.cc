// The emitter: the daemon's steady state, which the start-up process
// replaces itself with once the event is encoded (emit/handoff.h). Not run
// by hand; its command line is made by the start-up process.
#include <signal.h>
#include <sys/prctl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/fail.h"
#include "common/logger.h"
#include "emit/handoff.h"

int main(int argc, char** argv) {
  // As in the start-up process: a write past the file size limit is a failed
  // write (EFBIG), not the end of the daemon.
  signal(SIGXFSZ, SIG_IGN);
  common::LOG().SetFormatter(std::make_unique<common::LogFormatter>());
  // The process keeps the name it started under: it is still the daemon.
  if (argc > 0) {
    const char* slash = std::strrchr(argv[0], '/');
    prctl(PR_SET_NAME, slash != nullptr ? slash + 1 : argv[0]);
  }
  common::Result<emit::EmitterStart> start =
      emit::ParseEmitterArguments(std::vector<std::string>(argv + (argc > 0), argv + argc));
  if (!start.ok()) common::fail("%s", start.status().message().c_str());
  common::Status status = emit::RunEmitter(std::move(start).value());
  if (!status.ok()) common::fail("%s", status.message().c_str());
  return 0;
}
