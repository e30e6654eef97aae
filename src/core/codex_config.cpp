/*
 * Loads Codex's TOML configuration through a size-capped read; the overload taking the core only
 * supplies the path.
 */
#include "core/codex_config.hpp"

#include "core/guarded_file.hpp"
#include "core/start_up_messages.hpp"
#include "core/vorna.hpp"

namespace qv::core {

std::expected<TomlDocument, std::string> load_codex_config(const std::filesystem::path& config_path) {
  auto read = read_regular_file(config_path, kCap16MiB);
  if (!read) return std::unexpected(read.error());
  // A missing file arrives as an empty optional, not as an error, and so parses as empty text.
  auto document = TomlDocument::parse(read->value_or(std::string()));
  if (!document) return std::unexpected(std::string(msg::kCodexTomlUnparsable));
  return std::move(*document);
}

std::expected<TomlDocument, std::string> load_codex_config(const Vorna& core) {
  return load_codex_config(codex_config_path(core));
}

}  // namespace qv::core
