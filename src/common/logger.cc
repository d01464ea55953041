/*
 * Turns messages into entries and hands them to the output one at a time. Log and Logf each build
 * a string and pass it to LogInPlace, which formats it, adds any journal prefix and writes it, all
 * under the logger's mutex. A failure of the formatter or the output goes to a separate error
 * writer, not back to the caller.
 */
#include "common/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/journal_stream.h"
#include "common/stream_writer.h"
#include "common/strings.h"

namespace common {
namespace {

// The facility's default text form, used only before a formatter is set.
class TextFormatter : public Formatter {
 public:
  Status Format(Level level, std::string& line) override {
    static const char* const kNames[] = {"panic", "fatal", "error", "warning",
                                         "info",  "debug", "trace"};
    std::string text = "level=";
    // The level's number is the index, so the names must keep the order of Level: kWarning is 3
    // and gives "warning".
    text += kNames[static_cast<int>(level)];
    text += " msg=";
    text += Quote(line);
    text += '\n';
    line = std::move(text);
    return Status();
  }
};

}  // namespace

WriteResult FdWriter::Write(std::string_view bytes) {
  ssize_t n = write(fd_, bytes.data(), bytes.size());
  if (n < 0) {
    return {0, Status::Error(SystemError("write", name_, errno))};
  }
  return {static_cast<size_t>(n), Status()};
}

Status LogFormatter::Format(Level, std::string& line) {
  line += '\n';
  return Status();
}

Logger::Logger() : Logger(Options()) {}

Logger::Logger(Options options)
    : options_(options),
      formatter_(std::make_unique<TextFormatter>()),
      output_(std::make_unique<StreamWriter>(2, "/dev/stderr")),
      errors_(std::make_unique<StreamWriter>(options.error_fd, "/dev/stderr")) {}

// Taking the lock waits for an entry in progress, so the old formatter is not destroyed while
// LogInPlace is using it.
void Logger::SetFormatter(std::unique_ptr<Formatter> formatter) {
  std::lock_guard<std::mutex> lock(mu_);
  formatter_ = std::move(formatter);
}

// The previous writer is destroyed here, which ends the use of any raw pointer kept to it.
void Logger::SetOutput(std::unique_ptr<Writer> output) {
  std::lock_guard<std::mutex> lock(mu_);
  output_ = std::move(output);
}

void Logger::SetPriorityPrefixes(PriorityPrefixes prefixes) {
  std::lock_guard<std::mutex> lock(mu_);
  prefixes_ = prefixes;
}

void Logger::Log(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(message.size() + 1);  // room for LogFormatter's newline
  line.assign(message);
  LogInPlace(level, &line);
}

void Logger::LogInPlace(Level level, std::string* buffer) {
  if (!Enabled(level)) return;
  std::lock_guard<std::mutex> lock(mu_);
  const bool prefix_failures = prefixes_ != PriorityPrefixes::kNone;
  // Writes straight to errors_ because mu_ is already held and is not recursive: reporting through
  // Log would deadlock.
  auto report = [&](std::string failure) {
    errors_->Write(prefix_failures ? WithJournalPriority(Level::kError, failure) : failure);
  };
  if (Status status = formatter_->Format(level, *buffer); !status.ok()) {
    report("Failed to obtain reader, " + status.message() + "\n");
    return;
  }
  // Runs after formatting so that newlines added by the formatter count: with LogFormatter, "x\n"
  // at kInfo becomes "<6>x\n<6>\n". The result is a new string, so the caller's storage is not
  // kept in this setting.
  if (prefixes_ == PriorityPrefixes::kEveryLine) *buffer = WithJournalPriority(level, *buffer);
  WriteResult result = output_->Write(*buffer);
  if (!result.status.ok()) report("Failed to write to log, " + result.status.message() + "\n");
}

void Logger::Logf(Level level, const char* format, ...) {
  if (!Enabled(level)) return;
  va_list args;
  va_start(args, format);
  std::string message = StringPrintV(format, args);
  va_end(args);
  LogInPlace(level, &message);
}

Logger& LOG() {
  static Logger* const logger = new Logger();  // never destroyed: used until exit
  return *logger;
}

}  // namespace common
