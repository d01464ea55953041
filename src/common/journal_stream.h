// Diagnostics for systemd's journal. When standard error is the stream the
// journal reads (the service manager names its device and inode in
// $JOURNAL_STREAM), each diagnostic line starts with its syslog priority in
// angle brackets ("<3>" error, "<4>" warning, "<6>" info), which the journal
// strips and records as the line's priority; anywhere else lines stay as
// they are. Event lines are never prefixed.
#pragma once

#include <string>
#include <string_view>

#include "common/environment.h"
#include "common/logger.h"

namespace common {

// Whether fd is the journal's stream: $JOURNAL_STREAM is "<device>:<inode>"
// in decimal and fd's device and inode are those. One fstat, only when the
// variable is set.
bool IsJournalStream(const Environment& environment, int fd);

// IsJournalStream for the process's standard error.
bool StandardErrorIsJournal(const Environment& environment = Environment::Process());

// Each line of text with "<N>" in front, N the level's syslog priority.
// Text ends with its newline; an empty text stays empty.
std::string WithJournalPriority(Level level, std::string_view text);

}  // namespace common
