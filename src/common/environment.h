// The daemon's one seam for what the process inherits: its variables and
// the name it was invoked by. Production code takes a const Environment*
// through its options struct, defaulting to &Environment::Process(); tests
// pass a fake instead of changing the whole process's variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

class Environment {
 public:
  virtual ~Environment() = default;

  // The variable's value; nullopt when it is not set (set and empty is "").
  virtual std::optional<std::string> Get(std::string_view name) const = 0;
  // The name the program was invoked by (argv[0]).
  virtual std::string ProgramName() const = 0;

  // The running process's. Lives for the whole process.
  static const Environment& Process();
};

}  // namespace common
