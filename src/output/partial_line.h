// A crash in the middle of a write can leave the output file ending in part
// of a line, and the next line would be glued onto it. Such a part is cut
// off when the file is first opened.
#pragma once

#include <cstdint>
#include <string>

#include "common/logger.h"

namespace output {

// Cuts the file on fd (named `filename`) back to its last newline and says
// so on `diagnostics`. Returns the file's size afterwards (`looked_up_size`
// when it can't even be asked again). A file that is whole, empty, not
// regular or not readable is left as it is.
int64_t CutPartialLastLine(int fd, int64_t looked_up_size, const std::string& filename,
                           common::Logger& diagnostics);

}  // namespace output
