// File system operations that a daemon writing files under a path it is
// given needs beyond open and write: making the directories above a file,
// and moving a file to a name without ever replacing what is there. Safe
// from any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/status.h"

namespace common {

// Creates the directory and its missing parents with `mode` (the process's
// file-creation mask applies). A directory that exists, or that someone
// else makes meanwhile, is success. Errors read "mkdir <path>: <reason>",
// naming the element that failed.
Status MakeDirectories(const std::string& path, mode_t mode);

// Moves `from` to `to` unless `to` exists. Returns 0, or the system's error
// number: EEXIST when `to` exists.
int RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace common
