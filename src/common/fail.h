// The fatal-failure path: print the message and the failure line with the
// process id to standard error, then end the process with status 1 at once.
// Called only at the top of each process, with an error a helper returned:
// the start-up process (waiting for the configuration, reading its settings,
// the event's assembly and the hand-over) and the emitter (a refused record,
// a failed steady state). Helpers return their errors instead.
#pragma once

namespace common {

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As fail, but ends the process with `status`: for a failure that a service
// manager should restart the daemon after.
[[noreturn]] void failWithStatus(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace common
