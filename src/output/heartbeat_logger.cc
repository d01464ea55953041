/*
 * Builds the heartbeat logger's chain of destinations: a line goes from the logger to a fan-out,
 * then to standard output and the rotating file. When the caller asks for a record, a wrapper
 * around the file notes the outcome of each write there.
 */
#include "output/heartbeat_logger.h"

#include <memory>
#include <utility>
#include <vector>

#include "output/fanout_writer.h"

namespace output {
namespace {

// The output file, with each write's outcome kept in the record.
class RecordedFile : public common::Writer {
 public:
  RecordedFile(std::unique_ptr<RotatingFile> file, FileWriteRecord& record)
      : file_(std::move(file)), record_(record) {
    // Read through the member, since the parameter has already been moved from.
    record_.filename = file_->filename();
  }
  common::WriteResult Write(std::string_view bytes) override {
    common::WriteResult result = file_->Write(bytes);
    record_.written = true;
    record_.last = result.status;
    // Only the record turns a short count into an error; the result goes back unchanged.
    if (result.status.ok() && result.written < bytes.size()) {
      record_.last = common::Status::Error("short write");
    }
    return result;
  }

 private:
  std::unique_ptr<RotatingFile> file_;
  FileWriteRecord& record_;
};

}  // namespace

common::Logger& heartbeatLogger() {
  static common::Logger* const logger = new common::Logger();  // used until exit
  return *logger;
}

common::StreamWriter* initHeartbeatLogger(const RotatingFile::Options& settings,
                                          const HeartbeatSinkOptions& options) {
  auto file = std::make_unique<RotatingFile>(settings);
  auto standard_output = std::make_unique<common::StreamWriter>(options.stdout_fd, "/dev/stdout");
  // Moving the unique_ptr leaves the object where it is, so this pointer stays good until the
  // logger's output is replaced.
  common::StreamWriter* const stream = standard_output.get();
  std::vector<std::unique_ptr<common::Writer>> destinations;
  destinations.push_back(std::move(standard_output));
  // The wrapper keeps a reference, so the record must outlive the logger's use of this output.
  if (options.file_record != nullptr) {
    destinations.push_back(std::make_unique<RecordedFile>(std::move(file), *options.file_record));
  } else {
    destinations.push_back(std::move(file));
  }

  common::Logger& logger = heartbeatLogger();
  logger.SetFormatter(std::make_unique<common::LogFormatter>());
  logger.SetLevel(common::Level::kInfo);
  logger.SetOutput(std::make_unique<FanOutWriter>(std::move(destinations)));
  return stream;
}

}  // namespace output
