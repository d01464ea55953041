// Test driver for the black-box tests of the heartbeat output: sets up the
// process-wide heartbeat logger from a configuration file (initHeartbeatLogger), then
// logs every line of standard input on it as one heartbeat. Like the
// daemon, it ignores SIGXFSZ, so that a write past the file size limit fails
// with EFBIG instead of ending the process.
//
//   output_driver CONFIG_FILE < lines
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "common/logger.h"
#include "config/config.h"
#include "output/heartbeat_logger.h"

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
  output::initHeartbeatLogger(*config);
  std::string line;
  while (std::getline(std::cin, line)) {
    output::heartbeatLogger().Log(common::Level::kInfo, line);
  }
  return 0;
}
