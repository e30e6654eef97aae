#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core {

// The process arguments, program path included. Switches match one whole
// argument exactly and case-sensitively; "--switch=value" is not a match.
class CommandLine {
 public:
  explicit CommandLine(std::vector<std::string> args) : args_(std::move(args)) {}
  CommandLine(int argc, char** argv) : args_(argv, argv + argc) {}

  // True when any argument equals `flag`.
  bool has(std::string_view flag) const;
  // The argument after the first one equal to `name`; absent when none follows.
  std::optional<std::string> arg_value(std::string_view name) const;
  const std::vector<std::string>& args() const { return args_; }

 private:
  std::vector<std::string> args_;
};

}  // namespace qv::core
