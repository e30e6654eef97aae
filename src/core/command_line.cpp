/*
 * Answers switch queries by searching the stored arguments from the front.
 */
#include "core/command_line.hpp"

#include <algorithm>

namespace qv::core {

bool CommandLine::has(std::string_view flag) const {
  return std::find(args_.begin(), args_.end(), flag) != args_.end();
}

std::optional<std::string> CommandLine::arg_value(std::string_view name) const {
  auto it = std::find(args_.begin(), args_.end(), name);
  // A name in last place has no value; otherwise the next argument is returned, even one that
  // looks like a switch.
  if (it == args_.end() || std::next(it) == args_.end()) return std::nullopt;
  return *std::next(it);
}

}  // namespace qv::core
