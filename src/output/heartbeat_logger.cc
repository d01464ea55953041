#include "output/heartbeat_logger.h"

#include <memory>
#include <utility>
#include <vector>

#include "common/fail.h"
#include "output/fanout_writer.h"

namespace output {

common::Logger& heartbeatLogger() {
  static common::Logger* const logger = new common::Logger();  // used until exit
  return *logger;
}

void initHeartbeatLogger(const config::ParsedConfig& config) {
  ConfigureHeartbeatLogger(heartbeatLogger(), config, HeartbeatSinkOptions());
}

RotatingFile::Options ReadOutputSettings(const config::ParsedConfig& config) {
  RotatingFile::Options settings;
  settings.path = config::getRequiredConfig(config, "Output", "Path");

  common::Result<int64_t> max_bytes =
      config::ParseInteger(config::getRequiredConfig(config, "Output", "MaxBytes"));
  if (!max_bytes.ok()) {
    common::fail("Expected Output.MaxBytes to be an integer type: '%s'",
                 max_bytes.status().message().c_str());
  }
  settings.max_megabytes = *max_bytes / RotatingFile::kBytesPerMegabyte;
  if (settings.max_megabytes < 1) {
    common::LOG().Log(common::Level::kInfo, "Log rotation filesize < 1MB rounded up to 1MB");
    settings.max_megabytes = 1;
  }

  common::Result<int64_t> backups =
      config::ParseInteger(config::getRequiredConfig(config, "Output", "BackupCount"));
  if (!backups.ok()) {
    common::fail("Expected Output.BackupCount to be an integer type: '%s'",
                 backups.status().message().c_str());
  }
  settings.backups_to_keep = *backups;
  return settings;
}

void ConfigureHeartbeatLogger(common::Logger& logger, const config::ParsedConfig& config,
                              const HeartbeatSinkOptions& options) {
  auto file = std::make_unique<RotatingFile>(ReadOutputSettings(config));
  std::vector<std::unique_ptr<common::Writer>> destinations;
  destinations.push_back(std::make_unique<common::FdWriter>(options.stdout_fd, "/dev/stdout"));
  destinations.push_back(std::move(file));

  logger.SetFormatter(std::make_unique<common::LogFormatter>());
  logger.SetLevel(common::Level::kInfo);
  logger.SetOutput(std::make_unique<FanOutWriter>(std::move(destinations)));
}

}  // namespace output
