// The hand-over from the start-up process to the emitter. Start-up needs
// libcurl (instance discovery) and libprotobuf (the event's encoding), and
// with them some thirty shared libraries mapped; the steady state needs
// neither, and every wake-up costs more with them mapped. So once the event
// is assembled and encoded, the start-up process replaces itself with the
// emitter program: the same process (its id, parent, command line, standard
// streams, cgroup and environment) running a small image that holds only the
// loop, the output and the encoded line.
//
// The emitter lives at a fixed place relative to the directory of the
// running binary: ../libexec/heartbeat-generator/heartbeat-emitter, in the
// package as in the build tree. It is started with the daemon's own argument
// vector, unchanged, so that ps, /proc/PID/cmdline and process matchers
// still see what the operator started. Everything else comes out of band:
// the hand-over record (handover_record.h) on a sealed memory file at the
// fixed descriptor kHandoverFd. SIGINT and SIGTERM stay blocked across the
// exec, so a stop request is taken by the emitter's handler, after its first
// event, rather than lost or ending the process.
#pragma once

#include <string>

#include "common/status.h"
#include "emit/handover_record.h"

namespace emit {

// The descriptor the record is handed on. A descriptor the daemon inherited
// at this number is moved to another one, still open, before the exec.
inline constexpr int kHandoverFd = 8;

// The emitter's path, from the running binary's directory. Errors read
// "readlink /proc/self/exe: <reason>".
common::Result<std::string> EmitterPath();

// Whether the emitter at `emitter_path` can be run, checked before the
// event is assembled so that a fallback is reported first. Errors read as
// the exec would fail: "execve <path>: <reason>".
common::Status CheckEmitter(const std::string& emitter_path);

// Replaces the process with the emitter at `emitter_path`, started with
// `argv` (the daemon's own, null-terminated) and `record` on kHandoverFd.
// Returns only when it could not: the process is then as before (signal
// mask restored, descriptors as they were). Errors read "<operation>
// <subject>: <reason>", e.g. "execve /usr/libexec/...: no such file or
// directory".
common::Status ExecEmitter(const std::string& emitter_path, char* const argv[],
                           const std::string& record);

// In the emitter: reads the record from kHandoverFd, closes it and decodes
// it. Errors: "heartbeat-emitter: " and the reason, e.g. DecodeHandoverRecord's,
// or "no hand-over record: stat descriptor 8: bad file descriptor" when the
// emitter was not started by the daemon.
common::Result<HandoverRecord> TakeHandedRecord();

}  // namespace emit
