// Whole-file reads and writes for tests; a failure fails the test at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The file's bytes; fails the calling test (and returns "") when unreadable.
std::string ReadFileOrDie(const std::string& path);
// Replaces the file's content; fails the calling test when it can't.
void WriteFileOrDie(const std::string& path, std::string_view bytes);
// The names in a directory (without "." and ".."), sorted.
std::vector<std::string> ListDir(const std::string& path);

}  // namespace test_support
