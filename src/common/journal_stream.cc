/*
 * Tells whether a descriptor leads to the systemd journal and puts priority marks in front of text
 * lines. IsJournalStream compares the device and inode in JOURNAL_STREAM with those of the open
 * descriptor. WithJournalPriority marks text without asking, so the caller has to check the stream
 * first.
 */
#include "common/journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>

namespace common {
namespace {

std::optional<unsigned long long> decimal(std::string_view text) {
  unsigned long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be a number: "12a" stops early, and an empty half, as in "8:", is
  // refused too.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

char syslogPriority(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
      return '2';  // critical
    case Level::kError:
      return '3';
    case Level::kWarning:
      return '4';
    case Level::kInfo:
      return '6';
    case Level::kDebug:
    case Level::kTrace:
      break;
  }
  return '7';
}

}  // namespace

bool IsJournalStream(const Environment& environment, int fd) {
  std::optional<std::string> stream = environment.Get("JOURNAL_STREAM");
  if (!stream) return false;
  const size_t colon = stream->find(':');
  if (colon == std::string::npos) return false;
  std::optional<unsigned long long> device = decimal(std::string_view(*stream).substr(0, colon));
  std::optional<unsigned long long> inode = decimal(std::string_view(*stream).substr(colon + 1));
  if (!device || !inode) return false;
  // The variable is inherited even when the descriptor has been redirected since, so its presence
  // proves nothing without this comparison.
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  return static_cast<unsigned long long>(info.st_dev) == *device &&
         static_cast<unsigned long long>(info.st_ino) == *inode;
}

bool StandardErrorIsJournal(const Environment& environment) {
  return IsJournalStream(environment, STDERR_FILENO);
}

std::string WithJournalPriority(Level level, std::string_view text) {
  const char prefix[] = {'<', syslogPriority(level), '>'};
  std::string out;
  out.reserve(text.size() + sizeof prefix);
  size_t start = 0;
  // Each line gets its own mark: "a\nb" at kError becomes "<3>a\n<3>b". A final newline starts no
  // further line, and empty text stays empty.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    out.append(prefix, sizeof prefix);
    out.append(text.substr(start, end - start));
    start = end;
  }
  return out;
}

}  // namespace common
