// Fuzzes the command-line parser with token lists split from the input at
// NUL bytes (the first token is the invocation name). Not part of the normal
// build: the fuzz preset builds it, scripts/fuzz.sh runs it.
// Checks, besides memory safety: every outcome is one of the three kinds,
// help and errors carry the usage text, and parsing is deterministic.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.emplace_back();
    } else {
      argv.back() += static_cast<char>(data[i]);
    }
  }
  cli::ParseOutcome outcome = cli::ParseCommandLine(argv);
  cli::ParseOutcome again = cli::ParseCommandLine(argv);
  if (outcome.kind != again.kind || outcome.text != again.text) std::abort();
  switch (outcome.kind) {
    case cli::ParseOutcome::Kind::kArguments:
      if (!outcome.text.empty()) std::abort();
      break;
    case cli::ParseOutcome::Kind::kHelp:
    case cli::ParseOutcome::Kind::kError:
      if (outcome.text.find("usage:") == std::string::npos) std::abort();
      break;
  }
  return 0;
}
