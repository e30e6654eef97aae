/*
 * Locates Claude Desktop's files below a single root and turns their text into JSON objects and
 * back. A configuration read goes through read_desktop_file and then parse_desktop_config, so a
 * missing file becomes an empty object while a failed read or damaged text stays an error. Nothing
 * here writes to disk.
 */
#include "clients/claude_desktop_files.hpp"

#include "clients/messages.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/vorna.hpp"
#include "platform/environment.hpp"

namespace qv::clients {

namespace json = boost::json;

fs::path claude_desktop_root(const core::Vorna& core) {
  // Tested first so that an isolated instance does not resolve to the user's real configuration
  // folder.
  if (core.isolated) return core.data_root / "desktop";
  if (auto config = platform::config_dir()) return *config;
  return core.data_root;
}

ClaudeDesktopPaths claude_desktop_paths(const core::Vorna& core) {
  const fs::path root = claude_desktop_root(core);
  const fs::path library = root / "Claude-3p" / "configLibrary";
  return ClaudeDesktopPaths{
      {root / "Claude" / "claude_desktop_config.json", root / "Claude-3p" / "claude_desktop_config.json"},
      library / "_meta.json",
      library / (std::string(kDesktopProfileId) + ".json"),
  };
}

fs::path desktop_ledger_path(const fs::path& data_folder) { return data_folder / kDesktopLedgerFile; }
fs::path desktop_recovery_path(const fs::path& data_folder) { return data_folder / kDesktopRecoveryFile; }

std::expected<json::object, std::string> parse_desktop_config(const std::optional<std::string>& content) {
  // Only nullopt counts as absent; the text of an existing but empty file still goes to the
  // parser.
  if (!content) return json::object();
  auto parsed = core::parse_json(*content);
  if (!parsed) return std::unexpected(std::string(msg::kDesktopConfigDamaged));
  if (!parsed->is_object()) return std::unexpected(std::string(msg::kDesktopConfigNotObject));
  return std::move(parsed->get_object());
}

std::expected<std::optional<std::string>, std::string> read_desktop_file(const fs::path& path) {
  return core::read_regular_file(path, core::kGuardedTargetCap);
}

std::expected<json::object, std::string> read_desktop_config(const fs::path& path) {
  auto content = read_desktop_file(path);
  if (!content) return std::unexpected(content.error());
  return parse_desktop_config(*content);
}

std::string desktop_json(const json::value& value) { return core::write_json(value, core::JsonStyle::compact); }

const json::value& deployment_mode(const json::object& config) {
  // Static so that the returned reference stays valid when the member is absent. Otherwise the
  // reference points into `config`, which must outlive it, so do not pass a temporary.
  static const json::value null_value;
  const json::value* mode = config.if_contains("deploymentMode");
  return mode ? *mode : null_value;
}

}  // namespace qv::clients
