#include "common/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/strings.h"

namespace common {
namespace {

// The facility's default text form, used only before a formatter is set.
class TextFormatter : public Formatter {
 public:
  Result<std::string> Format(Level level, std::string_view message) override {
    static const char* const kNames[] = {"panic", "fatal", "error", "warning",
                                         "info",  "debug", "trace"};
    std::string line = "level=";
    line += kNames[static_cast<int>(level)];
    line += " msg=";
    line += Quote(message);
    line += '\n';
    return line;
  }
};

// Writes the facility's own failure report straight to a descriptor.
void Report(int fd, const std::string& text) {
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
}

}  // namespace

WriteResult FdWriter::Write(std::string_view bytes) {
  ssize_t n = write(fd_, bytes.data(), bytes.size());
  if (n < 0) {
    return {0, Status::Error(SystemError("write", name_, errno))};
  }
  return {static_cast<size_t>(n), Status()};
}

Result<std::string> LogFormatter::Format(Level, std::string_view message) {
  std::string line(message);
  line += '\n';
  return line;
}

Logger::Logger() : Logger(Options()) {}

Logger::Logger(Options options)
    : options_(options),
      formatter_(std::make_unique<TextFormatter>()),
      output_(std::make_unique<FdWriter>(2, "/dev/stderr")) {}

void Logger::SetFormatter(std::unique_ptr<Formatter> formatter) {
  std::lock_guard<std::mutex> lock(mu_);
  formatter_ = std::move(formatter);
}

void Logger::SetOutput(std::unique_ptr<Writer> output) {
  std::lock_guard<std::mutex> lock(mu_);
  output_ = std::move(output);
}

void Logger::Log(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  std::lock_guard<std::mutex> lock(mu_);
  Result<std::string> line = formatter_->Format(level, message);
  if (!line.ok()) {
    Report(options_.error_fd, "Failed to obtain reader, " + line.status().message() + "\n");
    return;
  }
  WriteResult result = output_->Write(*line);
  if (!result.status.ok()) {
    Report(options_.error_fd, "Failed to write to log, " + result.status.message() + "\n");
  }
}

void Logger::Logf(Level level, const char* format, ...) {
  if (!Enabled(level)) return;
  va_list args;
  va_start(args, format);
  std::string message = StringPrintV(format, args);
  va_end(args);
  Log(level, message);
}

Logger& LOG() {
  static Logger* const logger = new Logger();  // never destroyed: used until exit
  return *logger;
}

}  // namespace common
