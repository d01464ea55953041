// The hand-over from the start-up process to the emitter. Start-up needs
// libcurl (instance discovery) and libprotobuf (the event's encoding), and
// with them some thirty shared libraries mapped; the steady state needs
// neither, and every wake-up costs more with them mapped. So once the event
// is assembled and encoded, the start-up process replaces itself with the
// emitter program: the same process (its id, parent, standard streams,
// cgroup and environment) running a small image that holds only the loop,
// the output and the encoded line.
//
// The emitter lives at a fixed place relative to the directory of the
// running binary: ../libexec/heartbeat-generator/heartbeat-emitter, in the
// package as in the build tree. Its
// command line carries the period and the output settings; the encoded line,
// which may be longer than a command line can be, comes on a sealed memory
// file whose descriptor the command line names. SIGINT and SIGTERM stay
// blocked across the exec, so a stop request is taken by the emitter's
// handler, after its first event, rather than lost or ending the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "event/event_line.h"
#include "output/rotating_file.h"

namespace emit {

// What the emitter is handed, besides the line.
struct EmitterSettings {
  int64_t period_seconds = 0;
  // The output file's settings; `path` is the resolved file name.
  output::RotatingFile::Options output;
};

// The emitter's path, from the running binary's directory. Errors read
// "readlink /proc/self/exe: <reason>".
common::Result<std::string> EmitterPath();

// The emitter's arguments after its name, naming `line_fd` for the line.
std::vector<std::string> EmitterArguments(const EmitterSettings& settings, int line_fd);

struct EmitterStart {
  EmitterSettings settings;
  event::EventLine line;
};

// Parses the emitter's arguments (after its name), then reads the line from
// the descriptor they name and closes it. Errors, for a command line that
// EmitterArguments did not make: "heartbeat-emitter: <what is wrong>".
common::Result<EmitterStart> ParseEmitterArguments(const std::vector<std::string>& arguments);

// Replaces the process with the emitter at `emitter_path`, started under
// `invocation_name`. Returns only when it could not: the process is then as
// before (signal mask restored, no descriptor left open). Errors read
// "<operation> <subject>: <reason>", e.g. "execve /usr/libexec/...: no such
// file or directory".
common::Status ExecEmitter(const std::string& emitter_path, const std::string& invocation_name,
                           const EmitterSettings& settings, const event::EventLine& line);

// The steady state on an output already set up: starts the ticker and takes
// the stop signals, then runs the emission loop. Returns after the final
// event, or with the first failure.
common::Status EmitUntilStopped(int64_t period_seconds, event::EventLine line);

// The emitter's run: sets up the heartbeat output from the settings, then
// EmitUntilStopped.
common::Status RunEmitter(EmitterStart start);

}  // namespace emit
