// The fatal-failure path of start-up: print the message and the failure line
// with the process id to standard error, then end the process with status 1
// at once. Only start-up and event assembly call it.
#pragma once

namespace common {

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As fail, but ends the process with `status`: for a failure that a service
// manager should restart the daemon after.
[[noreturn]] void failWithStatus(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace common
