// The daemon's entry: the start-up sequence, in order.
#include <signal.h>

#include <memory>
#include <string>

#include "cli/args.h"
#include "common/clock.h"
#include "common/fail.h"
#include "common/journal_stream.h"
#include "common/logger.h"
#include "config/config.h"
#include "config/unread_keys.h"
#include "config/wait_for_config.h"
#include "emit/run.h"
#include "sandbox/startup.h"
#include "settings/settings.h"

int main(int argc, char** argv) {
  // A write past the file size limit fails with EFBIG and is reported like
  // any failed write, instead of ending the daemon by SIGXFSZ.
  signal(SIGXFSZ, SIG_IGN);
  common::LOG().SetFormatter(std::make_unique<common::LogFormatter>());
  if (common::StandardErrorIsJournal()) {
    common::LOG().SetPriorityPrefixes(common::PriorityPrefixes::kEveryLine);
  }
  cli::Arguments arguments = cli::parseArgs(argc, argv);
  common::LOG().Logf(common::Level::kInfo, "Args passed to the app: %s\n",
                     cli::FormatArguments(arguments).c_str());

  config::WaitOptions wait;
  wait.config_file = arguments.ConfigFile;
  wait.fail_on_config_error = arguments.FailOnConfigError;
  wait.clock = &common::Clock::Real();
  config::ParsedConfig config = config::WaitForConfigOrFail(wait);
  for (const std::string& warning : config::UnreadKeyWarnings(config)) {
    common::LOG().Log(common::Level::kWarning, warning);
  }
  common::Result<emit::SteadyStateSettings> emission = settings::ReadOutputSettings(config);
  if (!emission.ok()) common::fail("%s", emission.status().message().c_str());
  // Before instance discovery reads its first answer.
  sandbox::ConfineDaemonStartUp(emission->output);
  emit::run(*emission, settings::ReadEventSettings(config), argv);
  return 0;
}
