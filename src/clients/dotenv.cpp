/*
 * Reads and edits environment files as plain lines. defined_value is the one test of whether a
 * line sets a key, so reading, setting and the duplicate check agree with each other. dotenv_set
 * rebuilds the whole text and folds several definitions into one, so reject_duplicate_env_vars has
 * to run before it wherever an ambiguous file should be refused.
 */
#include "clients/dotenv.hpp"

#include <vector>

#include "clients/messages.hpp"
#include "protocol/input_items.hpp"

namespace qv::clients {

namespace {

// Lines at line feeds; a carriage return before a line feed belongs to the line
// ending, and a final line feed opens no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

std::optional<std::string_view> defined_value(std::string_view line, std::string_view key) {
  std::string_view trimmed = protocol::trim_unicode_space(line);
  // The length test comes first so that trimmed[key.size()] exists. A bare KEY has no such
  // character, while "KEY=" passes and gives an empty value, which is not the same as nullopt.
  if (trimmed.size() <= key.size() || trimmed.substr(0, key.size()) != key || trimmed[key.size()] != '=') {
    return std::nullopt;
  }
  return trimmed.substr(key.size() + 1);
}

}  // namespace

std::string dotenv_set(std::string_view text, std::string_view key, const std::optional<std::string>& value) {
  std::vector<std::string> kept;
  bool replaced = false;
  // Setting K to 9 in the lines "A=1", "K=2", "K=3" gives "A=1", "K=9": the first definition keeps
  // its place and the later one matches neither branch, so it is dropped.
  for (std::string_view line : split_lines(text)) {
    if (!defined_value(line, key)) {
      kept.emplace_back(line);
    } else if (value && !replaced) {
      kept.push_back(std::string(key) + "=" + *value);
      replaced = true;
    }
  }
  if (value && !replaced) kept.push_back(std::string(key) + "=" + *value);
  std::string out;
  for (const auto& line : kept) {
    out += line;
    out += '\n';
  }
  return out;
}

std::optional<std::string> dotenv_get(std::string_view text, std::string_view key) {
  for (std::string_view line : split_lines(text)) {
    if (auto found = defined_value(line, key)) return std::string(*found);
  }
  return std::nullopt;
}

std::expected<void, std::string> reject_duplicate_env_vars(std::string_view text, std::string_view key) {
  int defining = 0;
  for (std::string_view line : split_lines(text)) defining += defined_value(line, key) ? 1 : 0;
  if (defining >= 2) return std::unexpected(std::string(msg::kDuplicateEnvVar));
  return {};
}

}  // namespace qv::clients
