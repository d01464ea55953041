// The steady state's system-call filter (seccomp, built with libseccomp):
// the calls the emission loop, the output and the service-manager reports
// make are allowed, every other call fails with EPERM, so a process taken
// over through a fault can't open a socket, start a program or reach into
// another process.
#pragma once

#include <linux/filter.h>

#include <vector>

#include "common/status.h"

namespace sandbox {

enum class SanitizerCalls {
  kNone,
  // What the sanitizer runtimes call on their own (LeakSanitizer's check
  // at exit stops the process's threads with ptrace from a helper it
  // clones, and lists them through /proc).
  kAllow,
};

// The build's own: kAllow in a build instrumented with a sanitizer.
SanitizerCalls BuildSanitizerCalls();

using SeccompProgram = std::vector<sock_filter>;

// The filter's program, built by libseccomp in a short-lived child process
// (which must still be able to load libseccomp.so.2).
common::Result<SeccompProgram> BuildSteadyStateFilter(
    SanitizerCalls sanitizer = BuildSanitizerCalls());

// Sets no_new_privs and loads the program on every thread of the process.
// Returns the failing step's error; a kernel or runtime without seccomp
// leaves the process unfiltered.
common::Status InstallFilter(const SeccompProgram& program);

// Both of the above.
common::Status InstallSteadyStateFilter(SanitizerCalls sanitizer = BuildSanitizerCalls());

}  // namespace sandbox
