// The record the start-up process hands the emitter: the steady state's
// settings and the encoded event, in one sealed memory file. The emitter is
// started with the daemon's own command line, so everything it needs comes
// in this record, which is outside input to it: one function decodes it and
// refuses anything it does not read.
//
// The record is text. Its first line names the format and the package
// version of the program that wrote it:
//
//   heartbeat-handover <format> <package version>\n
//
// Every later format keeps that line, so that an emitter of one version can
// name the other's versions when it refuses its record (a package upgraded
// under a running daemon). Format 1 goes on with five fields in this order,
// each "<name> <length>\n<value>\n" with the value's length in bytes:
// period, path, max-megabytes, backups, line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"
#include "emit/steady_state.h"
#include "event/event_line.h"

namespace emit {

// The format this build writes and reads.
inline constexpr int kHandoverFormat = 1;

// The package version of this build (e.g. "1.0.0").
std::string_view PackageVersion();

struct HandoverRecord {
  SteadyStateSettings settings;
  event::EventLine line;
};

// The record's bytes, in this build's format.
std::string EncodeHandoverRecord(const SteadyStateSettings& settings, const event::EventLine& line);

// Whether `bytes` is a record, but of a format other than this build's: the
// package was upgraded (or downgraded) between the daemon's start and its
// hand-over.
bool IsOfAnotherFormat(std::string_view bytes);

// The record in `bytes`, or the reason it is refused:
//   "not a hand-over record"
//   "hand-over record of format 2 from heartbeat-generator 1.1.0, but this
//    emitter (heartbeat-generator 1.0.0) reads format 1: restart the daemon
//    after an upgrade"
//   "hand-over record: <what is wrong with a field>"
//   "hand-over record: the event text is not the end of an encoded event"
common::Result<HandoverRecord> DecodeHandoverRecord(std::string_view bytes);

}  // namespace emit
