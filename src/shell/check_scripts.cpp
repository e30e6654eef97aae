/*
 * Finds a suite's script by its exact name in a built-in table of its own and decodes the text on
 * request.
 */
#include "shell/check_scripts.hpp"

#include <span>

#include "resources/check_scripts.hpp"

namespace qv::shell {

namespace {

std::span<const core::EmbeddedAsset> table() { return {resources::check_scripts, resources::check_scripts_count}; }

}  // namespace

std::optional<std::string_view> check_script(std::string_view suite) {
  for (const auto& entry : table()) {
    // An entry without text is passed over in the same way as a wrong name.
    if (entry.path != suite || !entry.text) continue;
    const auto& body = core::embedded_text(*entry.text);
    if (!body) return std::nullopt;
    return std::string_view(*body);
  }
  return std::nullopt;
}

std::vector<std::string_view> check_suites() {
  std::vector<std::string_view> names;
  for (const auto& entry : table()) names.push_back(entry.path);
  return names;
}

}  // namespace qv::shell
