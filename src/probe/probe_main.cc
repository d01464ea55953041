// The liveness probe: exits 0 when the daemon configured by FILE has written
// its output file within three periods, 1 when it has not (or the file or the
// configuration can't be read), 2 on a usage error. Prints one line saying
// what it found; runs in well under a second and writes nothing.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "config/config.h"
#include "probe/liveness.h"

namespace {

constexpr char kUsageText[] =
    "usage: heartbeat-probe -c|--configFile FILE\n"
    "Exits 0 when the output file of the heartbeat generator configured by FILE\n"
    "was written within three periods, 1 when not.\n";

enum Exit { kFresh = 0, kNotFresh = 1, kUsage = 2 };

// The FILE of "-c FILE", "--configFile FILE" or "--configFile=FILE"; empty
// when the command line is anything else.
std::string configFileArgument(int argc, char** argv) {
  if (argc == 3) {
    std::string_view flag = argv[1];
    if (flag == "-c" || flag == "--configFile") return argv[2];
  }
  if (argc == 2) {
    constexpr std::string_view kJoined = "--configFile=";
    std::string_view argument = argv[1];
    if (argument.substr(0, kJoined.size()) == kJoined) {
      return std::string(argument.substr(kJoined.size()));
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::fputs(kUsageText, stdout);
    return kFresh;
  }
  const std::string config_file = configFileArgument(argc, argv);
  if (config_file.empty()) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  common::Result<config::ParsedConfig> config = config::ParseIniFile(config_file);
  if (!config.ok()) {
    std::fprintf(stderr, "heartbeat-probe: %s\n", config.status().message().c_str());
    return kNotFresh;
  }
  common::Result<probe::Freshness> found =
      probe::CheckOutputFreshness(*config, common::Clock::Real());
  if (!found.ok()) {
    std::fprintf(stderr, "heartbeat-probe: %s\n", found.status().message().c_str());
    return kNotFresh;
  }
  std::printf("%s\n", probe::Describe(*found).c_str());
  return found->fresh ? kFresh : kNotFresh;
}
