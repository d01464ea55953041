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
#include "common/unique_fd.h"
#include "emit/handover_record.h"

namespace emit {

// The descriptor the record is handed on. A descriptor the daemon inherited
// at this number is moved to another one, still open, before the exec.
inline constexpr int kHandoverFd = 8;

// The emitter's path, from the running binary's directory. Errors read
// "readlink /proc/self/exe: <reason>".
common::Result<std::string> EmitterPath();

// The emitter as checked: its path, for messages, and the file itself,
// opened at the check (O_PATH, close-on-exec, above kHandoverFd) and
// executed by that descriptor, so that what was checked is what runs
// whatever the path holds by the hand-over (a package upgrade unpacking
// meanwhile, another program put there).
struct Emitter {
  std::string path;
  common::UniqueFd file;
};

// Opens the emitter at `emitter_path` and checks that it can be run, before
// the event is assembled so that a fallback is reported first. Errors read
// as the exec would fail: "execve <path>: <reason>".
common::Result<Emitter> OpenEmitter(const std::string& emitter_path);

// Replaces the process with `emitter` (execveat of its descriptor), started
// with `argv` (the daemon's own, null-terminated) and `record` on
// kHandoverFd. Returns only when it could not: the process is then as before
// (signal mask restored, descriptors as they were). Errors read "<operation>
// <subject>: <reason>", e.g. "execve /usr/libexec/...: permission denied".
common::Status ExecEmitter(const Emitter& emitter, char* const argv[], const std::string& record);

// The status the emitter ends with when it refuses a record of another
// format. A restart mends that (it starts a daemon and an emitter of one
// version), so it is not 1, which the systemd unit keeps for a configuration
// that starting again would only refuse again. 75 is EX_TEMPFAIL.
inline constexpr int kOtherFormatExitStatus = 75;

// What the emitter was handed: the record, or the reason it is refused and
// the status the emitter then ends with (1, or kOtherFormatExitStatus).
struct HandedRecord {
  common::Result<HandoverRecord> record;
  int refusal_exit_status = 1;
};

// In the emitter: reads the record from kHandoverFd, closes it and decodes
// it. Errors: "heartbeat-emitter: " and the reason, e.g. DecodeHandoverRecord's,
// or "no hand-over record: stat descriptor 8: bad file descriptor" when the
// emitter was not started by the daemon.
HandedRecord TakeHandedRecord();

}  // namespace emit
