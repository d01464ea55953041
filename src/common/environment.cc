/*
 * Answers variable lookups from getenv and the program name from glibc's program_invocation_name,
 * through one object created on first use and never destroyed.
 */
#include "common/environment.h"

#include <cerrno>
#include <cstdlib>

namespace common {
namespace {

class ProcessEnvironment : public Environment {
 public:
  std::optional<std::string> Get(std::string_view name) const override {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
  std::string ProgramName() const override { return program_invocation_name; }
};

}  // namespace

const Environment& Environment::Process() {
  static const ProcessEnvironment* const environment = new ProcessEnvironment;
  return *environment;
}

}  // namespace common
