#pragma once

// Codex's own configuration file, config.toml in the Codex home, read as the one
// editable TOML document that every reader of it shares: the state snapshot, the
// previous edition's clean-up and the gateway's record of the original upstream.

#include <expected>
#include <filesystem>
#include <string>

#include "core/toml_document.hpp"

namespace qv::core {

struct Vorna;

// The document at `config_path`. A missing file reads as an empty document; a file
// that cannot be read gives its read failure, text that is not TOML gives
// msg::kCodexTomlUnparsable. The file itself is never changed.
std::expected<TomlDocument, std::string> load_codex_config(const std::filesystem::path& config_path);

// The configuration of the Codex home this core uses (`codex_config_path`).
std::expected<TomlDocument, std::string> load_codex_config(const Vorna& core);

}  // namespace qv::core
