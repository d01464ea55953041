/*
 * Formats the message, adds the line with the process id, marks both for the journal when standard
 * error leads there, and ends the process. Both public functions hand their arguments to failV,
 * which never returns.
 */
#include "common/fail.h"

#include <unistd.h>

#include <cstdarg>
#include <string>

#include "common/environment.h"
#include "common/journal_stream.h"
#include "common/strings.h"

namespace common {

namespace {

[[noreturn]] void failV(int status, const char* format, va_list args) {
  std::string text = StringPrintV(format, args);
  text += '\n';
  std::string failure =
      StringPrintf("[%d] Metering heartbeat generator failed.\n", static_cast<int>(getpid()));
  if (StandardErrorIsJournal()) {
    text = WithJournalPriority(Level::kError, text);
    failure = WithJournalPriority(Level::kError, failure);
  }
  // Written straight to the descriptor, because _exit flushes no stdio buffers and runs no exit
  // handlers.
  ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
  ignored = write(STDERR_FILENO, failure.data(), failure.size());
  (void)ignored;
  _exit(status);
}

}  // namespace

void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  failV(1, format, args);
}

void failWithStatus(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  failV(status, format, args);
}

}  // namespace common
