// Test driver for the black-box tests of the heartbeat output: reads the
// Output section of a configuration file as start-up does and sets up the
// heartbeat output as the steady state does (initHeartbeatLogger), then
// logs every line of standard input on it as one heartbeat. Like the
// daemon, it ignores SIGXFSZ, so that a write past the file size limit fails
// with EFBIG instead of ending the process.
//
//   output_driver CONFIG_FILE < lines
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "common/fail.h"
#include "common/logger.h"
#include "config/config.h"
#include "output/heartbeat_logger.h"
#include "settings/settings.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: output_driver CONFIG_FILE\n";
    return 2;
  }
  signal(SIGXFSZ, SIG_IGN);
  common::LOG().SetFormatter(std::make_unique<common::LogFormatter>());
  common::Result<config::ParsedConfig> config = config::ParseIniFile(argv[1]);
  if (!config.ok()) {
    std::cerr << "cannot read " << argv[1] << ": " << config.status().message() << "\n";
    return 2;
  }
  common::Result<emit::SteadyStateSettings> settings = settings::ReadOutputSettings(*config);
  if (!settings.ok()) common::fail("%s", settings.status().message().c_str());
  output::initHeartbeatLogger(settings->output);
  std::string line;
  while (std::getline(std::cin, line)) {
    output::heartbeatLogger().Log(common::Level::kInfo, line);
  }
  return 0;
}
