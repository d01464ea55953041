// The logging facility: numbered levels, a replaceable formatter and output,
// one lock per logger. LOG() is the process-wide diagnostic logger on
// standard error. Each entry is formatted and written in one call to the
// output while the logger's lock is held, so entries never interleave; the
// threshold is atomic and read without the lock.
//
// A formatter frames the message in the caller's buffer rather than copying
// it into a new one: a caller that keeps one buffer with room for the
// frame (the heartbeat emission, whose line format adds one newline) has its
// every line formatted and written without an allocation or a copy.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/status.h"

namespace common {

enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// What one write to a byte sink achieved: the bytes accepted and an error.
struct WriteResult {
  size_t written = 0;
  Status status;
};

// A byte sink. Write is called once per log entry.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor with a single write(2). Errors read
// "write <name>: <system text>", e.g. "write /dev/stdout: bad file descriptor".
class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  WriteResult Write(std::string_view bytes) override;

 private:
  int fd_;
  std::string name_;
};

// Turns an entry's message, held in `line`, into the bytes of one line, in
// place: on return `line` holds exactly the bytes to write. An error drops
// the entry.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual Status Format(Level level, std::string& line) = 0;
};

// The line format of both loggers: the message and one newline, nothing else.
class LogFormatter : public Formatter {
 public:
  Status Format(Level level, std::string& line) override;
};

// Which of a logger's lines carry the journal's "<N>" priority prefix
// (common/journal_stream.h): none, only the facility's own failure reports
// (a logger whose output is not standard error, as the heartbeat logger's),
// or every line.
enum class PriorityPrefixes { kNone, kOwnFailures, kEveryLine };

class Logger {
 public:
  struct Options {
    // Where the facility reports its own failures ("Failed to write to log").
    int error_fd = 2;
  };

  // A logger at level info writing to standard error (common::StreamWriter) with a plain
  // "level=... msg=..." format until a formatter is set.
  Logger();
  explicit Logger(Options options);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetFormatter(std::unique_ptr<Formatter> formatter);
  void SetOutput(std::unique_ptr<Writer> output);
  void SetLevel(Level level) { level_.store(static_cast<int>(level)); }
  void SetPriorityPrefixes(PriorityPrefixes prefixes);
  PriorityPrefixes priority_prefixes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return prefixes_;
  }
  bool Enabled(Level level) const { return static_cast<int>(level) <= level_.load(); }

  // Writes the message unchanged as one entry.
  void Log(Level level, std::string_view message);
  // Writes the message held in *buffer as one entry, formatting it in place:
  // when the buffer's capacity has room for the format's additions, nothing
  // is allocated or copied. *buffer holds the formatted line afterwards (or
  // the message alone when the entry was dropped before formatting).
  void LogInPlace(Level level, std::string* buffer);
  // Composes the message from a printf-style format, only when enabled.
  void Logf(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  Options options_;
  std::atomic<int> level_{static_cast<int>(Level::kInfo)};
  mutable std::mutex mu_;
  std::unique_ptr<Formatter> formatter_;
  std::unique_ptr<Writer> output_;
  PriorityPrefixes prefixes_ = PriorityPrefixes::kNone;
  // Where the facility's own failures go; never blocks for long, so that a
  // stalled standard error can't hold back a heartbeat or a stop request.
  std::unique_ptr<Writer> errors_;
};

// The process-wide diagnostic logger (standard error, level info).
Logger& LOG();

}  // namespace common
