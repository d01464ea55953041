// The command line: -c/--configFile (required), -f/--fail-on-config-error and
// -h/--help, with the matching rules, error lines and usage text that users
// see. ParseCommandLine works on a token list and returns what to do;
// parseArgs is the start-up entry that writes the text and exits when asked
// to.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct Arguments {
  std::string ConfigFile;
  bool FailOnConfigError = false;
};

struct ParseOutcome {
  enum class Kind {
    kArguments,  // parsed: run with `arguments`
    kHelp,       // write `text` to standard output, exit 0
    kError,      // write `text` to standard error, exit 1
  };
  Kind kind = Kind::kArguments;
  Arguments arguments;
  std::string text;
};

// Parses a command line without side effects. argv[0] is the invocation
// name, shown in the usage line.
ParseOutcome ParseCommandLine(const std::vector<std::string>& argv);

// The usage text for a program name, with an error line first when the error
// is not empty. The help request writes one further newline after it.
std::string UsageText(const std::string& program, const std::string& error);

// Parses the process's arguments with ParseCommandLine; on help or error
// writes the text and ends the process (status 0 or 1).
Arguments parseArgs(int argc, char** argv);

// "{ConfigFile:<path> FailOnConfigError:<true|false>}"
std::string FormatArguments(const Arguments& arguments);

}  // namespace cli
