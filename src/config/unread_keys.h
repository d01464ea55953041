// The sections and options of a configuration file that the daemon never
// reads: a misspelt key or a section header with blanks in its name would
// otherwise be ignored without a word. Start-up warns once about each.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace config {

// One warning per section the daemon never reads ("Config file section
// '<name>' on line <n> is never read"), and per option it never reads in a
// section it does read ("Config file value '<option>' in section '<section>'
// on line <n> is never read"), in file order. The options of an unread
// section are covered by the section's warning. Options under DEFAULT count
// as read when any section reads them.
std::vector<std::string> UnreadKeyWarnings(const ParsedConfig& config);

}  // namespace config
