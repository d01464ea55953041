// Process variables and an invocation name of the test's choosing, so no
// test changes the variables of the whole test process.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/environment.h"

namespace test_support {

class FakeEnvironment : public common::Environment {
 public:
  FakeEnvironment() = default;
  FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> variables)
      : variables_(variables) {}

  std::optional<std::string> Get(std::string_view name) const override {
    auto it = variables_.find(std::string(name));
    if (it == variables_.end()) return std::nullopt;
    return it->second;
  }
  std::string ProgramName() const override { return program_name_; }

  void Set(const std::string& name, const std::string& value) { variables_[name] = value; }
  void Unset(const std::string& name) { variables_.erase(name); }
  void set_program_name(std::string name) { program_name_ = std::move(name); }

 private:
  std::map<std::string, std::string> variables_;
  std::string program_name_ = "heartbeat-generator";
};

}  // namespace test_support
