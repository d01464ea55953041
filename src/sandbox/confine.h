// The daemon's confinement of itself, in layers: no_new_privs, a Landlock
// ruleset and, in the steady state, a system-call filter. Each layer the
// kernel or the runtime doesn't offer is left out and the daemon runs on
// as it would without it; nothing of this is printed (the layers in force
// show in /proc/PID/status and the probe the manual page describes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "output/rotating_file.h"

namespace sandbox {

// What was applied, for tests and probes.
struct Confinement {
  bool no_new_privs = false;
  int landlock_abi = 0;  // 0: no Landlock ruleset
  bool seccomp = false;
  common::Status landlock_error;  // why a kernel with Landlock has no ruleset
  common::Status seccomp_error;
};

// The output file's directory, made (with its missing parents, mode 0755,
// as the first write would) when missing, so that a rule can name it.
std::string PrepareOutputDirectory(const output::RotatingFile::Options& output);

// The steady state: from here on the process may create, write, rename and
// remove files only in the output file's directory (and make that directory
// again in its parent), reads no path outside it, executes nothing, makes
// no TCP connection, signals only itself, and makes only the calls of
// seccomp_filter.h. Called before the first line, after the notify socket
// is open.
Confinement ConfineSteadyState(const output::RotatingFile::Options& output);

// Start-up, before instance discovery: reads only the libraries, the
// resolver's, TLS's and the service account's files and the emitter,
// executes the emitter only, writes only in the output directory, and
// where the kernel can (Landlock version 4) connects over TCP only to
// `ports`.
struct StartUpPaths {
  std::string emitter;  // empty: nothing may be executed
  std::string service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";
  // Libraries (or their directories) beyond the system's, which the
  // emitter loads as the daemon did: LD_PRELOAD's and LD_LIBRARY_PATH's.
  std::vector<std::string> libraries;
};
Confinement ConfineStartUp(const output::RotatingFile::Options& output, const StartUpPaths& paths,
                           const std::vector<uint16_t>& ports);

}  // namespace sandbox
