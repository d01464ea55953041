#include "output/partial_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace output {
namespace {

// How much of the file's end is read at a time while looking for the last
// newline before a partial line.
constexpr size_t kTailChunk = 64 * 1024;

// The offset of the byte after the file's last newline (0 when it has none),
// or -1 when the file can't be read.
int64_t endOfLastWholeLine(int fd, int64_t size) {
  std::string chunk;
  int64_t end = size;
  while (end > 0) {
    const int64_t start = std::max<int64_t>(0, end - static_cast<int64_t>(kTailChunk));
    chunk.resize(static_cast<size_t>(end - start));
    ssize_t n = pread(fd, chunk.data(), chunk.size(), start);
    if (n != static_cast<ssize_t>(chunk.size())) return -1;
    size_t newline = chunk.rfind('\n');
    if (newline != std::string::npos) return start + static_cast<int64_t>(newline) + 1;
    end = start;
  }
  return 0;
}

}  // namespace

int64_t CutPartialLastLine(int fd, int64_t looked_up_size, const std::string& filename,
                           common::Logger& diagnostics) {
  struct stat info;
  if (fstat(fd, &info) != 0) return looked_up_size;
  const int64_t size = info.st_size;
  char last = '\n';
  if (!S_ISREG(info.st_mode) || size == 0 || pread(fd, &last, 1, size - 1) != 1 || last == '\n') {
    return size;  // whole, empty, or not readable: appended to as it is
  }
  const int64_t keep = endOfLastWholeLine(fd, size);
  if (keep < 0 || ftruncate(fd, keep) != 0) return size;
  diagnostics.Logf(common::Level::kWarning, "Removed an incomplete last line of %lld bytes from %s",
                   static_cast<long long>(size - keep), filename.c_str());
  return keep;
}

}  // namespace output
