#include "settings/settings.h"

#include <string>
#include <utility>

#include "common/logger.h"
#include "common/strings.h"
#include "emit/emission_loop.h"
#include "output/rotating_file.h"

namespace settings {
namespace {

constexpr char kOutput[] = "Output";
constexpr char kEvent[] = "Event";

common::Result<output::RotatingFile::Options> readOutputFile(const config::ParsedConfig& config) {
  output::RotatingFile::Options file;
  common::Result<std::string> path = config::RequiredConfig(config, kOutput, "Path");
  if (!path.ok()) return path.status();
  file.path = std::move(path).value();

  common::Result<int64_t> max_bytes = config::RequiredInteger(
      config, kOutput, "MaxBytes", "Expected Output.MaxBytes to be an integer type: '%s'");
  if (!max_bytes.ok()) return max_bytes.status();
  file.max_megabytes = *max_bytes / output::RotatingFile::kBytesPerMegabyte;
  if (file.max_megabytes < 1) {
    common::LOG().Log(common::Level::kInfo, "Log rotation filesize < 1MB rounded up to 1MB");
    file.max_megabytes = 1;
  }

  common::Result<int64_t> backups = config::RequiredInteger(
      config, kOutput, "BackupCount", "Expected Output.BackupCount to be an integer type: '%s'");
  if (!backups.ok()) return backups.status();
  file.backups_to_keep = *backups;
  return file;
}

}  // namespace

common::Result<emit::SteadyStateSettings> ReadOutputSettings(const config::ParsedConfig& config) {
  emit::SteadyStateSettings settings;
  common::Result<output::RotatingFile::Options> file = readOutputFile(config);
  if (!file.ok()) return file.status();
  settings.output = std::move(file).value();
  common::Result<int64_t> period = ReadPeriod(config);
  if (!period.ok()) return period.status();
  settings.period_seconds = *period;
  return settings;
}

common::Result<int64_t> ReadPeriod(const config::ParsedConfig& config) {
  common::Result<int64_t> period = config::RequiredInteger(
      config, kOutput, "period", "Expected 'Output.period' to be of type int, but got '%s'");
  if (!period.ok()) return period.status();
  if (*period <= 0 || *period > emit::kMaxPeriodSeconds) {
    return common::Status::Error(common::StringPrintf(
        "Expected 'Output.period' to be a number of seconds from 1 to %lld, but got '%s'",
        static_cast<long long>(emit::kMaxPeriodSeconds),
        config::getOptionalConfig(config, kOutput, "period").c_str()));
  }
  return period;
}

event::EventSettings ReadEventSettings(const config::ParsedConfig& config) {
  auto optional = [&](const char* option) {
    return config::getOptionalConfig(config, kEvent, option);
  };
  auto required = [&](const char* option) {
    return config::RequiredConfig(config, kEvent, option);
  };
  event::EventSettings settings;
  settings.instance_id = required("InstanceID");
  settings.instance_type = required("InstanceType");
  settings.instance_ip = required("InstanceIP");
  settings.metered_resource_crn = optional("MeteredResourceCRN");
  settings.cluster_crn = optional("ClusterCRN");
  settings.service_type = required("ServiceType");
  settings.service_version = required("ServiceVersion");
  settings.creator_crn = optional("CreatorCRN");
  settings.environment_crn = optional("EnvironmentCRN");
  settings.metered_resource_name = optional("MeteredResourceName");
  settings.service_configuration = optional("ServiceConfiguration");
  settings.host_group_service_feature = optional("HostGroupServiceFeature");
  return settings;
}

}  // namespace settings
