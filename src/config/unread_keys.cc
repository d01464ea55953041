#include "config/unread_keys.h"

#include <algorithm>
#include <string_view>

#include "common/ascii.h"
#include "common/strings.h"

namespace config {
namespace {

struct ReadKeys {
  std::string_view section;
  std::vector<std::string_view> options;  // lower case, as the lookups match them
};

// Every key that start-up, the output set-up, the emission loop and the
// event assembly ask for.
const std::vector<ReadKeys>& readKeys() {
  static const std::vector<ReadKeys>* const keys = new std::vector<ReadKeys>{
      {"Output", {"path", "maxbytes", "backupcount", "period"}},
      {"Event",
       {"instanceid", "instancetype", "instanceip", "meteredresourcecrn", "clustercrn",
        "servicetype", "serviceversion", "creatorcrn", "environmentcrn", "meteredresourcename",
        "serviceconfiguration", "hostgroupservicefeature"}},
  };
  return *keys;
}

constexpr std::string_view kDefaultSection = "DEFAULT";

bool isRead(std::string_view section, std::string_view option) {
  const std::string lower = common::ToLowerAscii(common::TrimSpace(option));
  for (const ReadKeys& keys : readKeys()) {
    if (section != kDefaultSection && section != keys.section) continue;
    if (std::find(keys.options.begin(), keys.options.end(), lower) != keys.options.end()) {
      return true;
    }
  }
  return false;
}

bool isReadSection(std::string_view section) {
  if (section == kDefaultSection) return true;
  return std::any_of(readKeys().begin(), readKeys().end(),
                     [&](const ReadKeys& keys) { return keys.section == section; });
}

}  // namespace

std::vector<std::string> UnreadKeyWarnings(const ParsedConfig& config) {
  std::vector<std::string> warnings;
  for (const ParsedConfig::Place& place : config.places()) {
    if (place.option.empty()) {
      if (!isReadSection(place.section)) {
        warnings.push_back(common::StringPrintf("Config file section '%s' on line %d is never read",
                                                place.section.c_str(), place.line));
      }
    } else if (isReadSection(place.section) && !isRead(place.section, place.option)) {
      warnings.push_back(
          common::StringPrintf("Config file value '%s' in section '%s' on line %d is never read",
                               place.option.c_str(), place.section.c_str(), place.line));
    }
  }
  return warnings;
}

}  // namespace config
