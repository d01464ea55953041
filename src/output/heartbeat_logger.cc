#include "output/heartbeat_logger.h"

#include <memory>
#include <utility>
#include <vector>

#include "common/fail.h"
#include "common/strings.h"
#include "output/fanout_writer.h"

namespace output {
namespace {

// The output file, with each write's outcome kept in the record.
class RecordedFile : public common::Writer {
 public:
  RecordedFile(std::unique_ptr<RotatingFile> file, FileWriteRecord& record)
      : file_(std::move(file)), record_(record) {
    record_.filename = file_->filename();
  }
  common::WriteResult Write(std::string_view bytes) override {
    common::WriteResult result = file_->Write(bytes);
    record_.written = true;
    record_.last = result.status;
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

RotatingFile::Options initHeartbeatLogger(const config::ParsedConfig& config) {
  common::Result<RotatingFile::Options> settings = ReadOutputSettings(config);
  if (!settings.ok()) common::fail("%s", settings.status().message().c_str());
  ConfigureHeartbeatLogger(heartbeatLogger(), *settings, {});
  return std::move(settings).value();
}

common::Result<RotatingFile::Options> ReadOutputSettings(const config::ParsedConfig& config) {
  constexpr char kOutput[] = "Output";
  RotatingFile::Options settings;
  common::Result<std::string> path = config::RequiredConfig(config, kOutput, "Path");
  if (!path.ok()) return path.status();
  settings.path = std::move(path).value();

  common::Result<std::string> max_bytes_text = config::RequiredConfig(config, kOutput, "MaxBytes");
  if (!max_bytes_text.ok()) return max_bytes_text.status();
  common::Result<int64_t> max_bytes = config::ParseInteger(*max_bytes_text);
  if (!max_bytes.ok()) {
    return common::Status::Error(
        common::StringPrintf("Expected Output.MaxBytes to be an integer type: '%s'",
                             max_bytes.status().message().c_str()));
  }
  settings.max_megabytes = *max_bytes / RotatingFile::kBytesPerMegabyte;
  if (settings.max_megabytes < 1) {
    common::LOG().Log(common::Level::kInfo, "Log rotation filesize < 1MB rounded up to 1MB");
    settings.max_megabytes = 1;
  }

  common::Result<std::string> backups_text = config::RequiredConfig(config, kOutput, "BackupCount");
  if (!backups_text.ok()) return backups_text.status();
  common::Result<int64_t> backups = config::ParseInteger(*backups_text);
  if (!backups.ok()) {
    return common::Status::Error(
        common::StringPrintf("Expected Output.BackupCount to be an integer type: '%s'",
                             backups.status().message().c_str()));
  }
  settings.backups_to_keep = *backups;
  return settings;
}

common::StreamWriter* ConfigureHeartbeatLogger(common::Logger& logger,
                                               RotatingFile::Options settings,
                                               const HeartbeatSinkOptions& options) {
  auto file = std::make_unique<RotatingFile>(std::move(settings));
  auto standard_output = std::make_unique<common::StreamWriter>(options.stdout_fd, "/dev/stdout");
  common::StreamWriter* const stream = standard_output.get();
  std::vector<std::unique_ptr<common::Writer>> destinations;
  destinations.push_back(std::move(standard_output));
  if (options.file_record != nullptr) {
    destinations.push_back(std::make_unique<RecordedFile>(std::move(file), *options.file_record));
  } else {
    destinations.push_back(std::move(file));
  }

  logger.SetFormatter(std::make_unique<common::LogFormatter>());
  logger.SetLevel(common::Level::kInfo);
  logger.SetOutput(std::make_unique<FanOutWriter>(std::move(destinations)));
  return stream;
}

}  // namespace output
