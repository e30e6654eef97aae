#pragma once

// The `env` member of Claude Code's settings.json, which carries its gateway
// address, key and model names: the variables the program manages there, their
// undo (from a saved copy, or three-way against what the program wrote), the
// family model entries, the repair backups kept before a rewrite, and the
// variables of the program's own environment that would override the file.

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

// In this order; the first three are the credential keys.
inline constexpr std::array<std::string_view, 17> kManagedClaudeVariables = {
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_MODEL",
    "ANTHROPIC_FAST_MODEL",
    "ANTHROPIC_REASONING_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME",
    "ANTHROPIC_DEFAULT_FABLE_MODEL",
    "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME",
    "ANTHROPIC_SMALL_FAST_MODEL",
    "CLAUDE_CODE_SUBAGENT_MODEL",
    "CLAUDE_CODE_AUTO_COMPACT_WINDOW",
};
// The managed variables followed by the three that switch Claude Code to another cloud.
std::vector<std::string_view> claude_override_names();

// Blank text is {}; otherwise JSON that must be an object whose `env`, when
// present, is an object (else msg::kClaudeSettingsDamaged). Invalid JSON gives
// the JSON reader's own text.
std::expected<boost::json::object, std::string> parse_claude_env(std::string_view text);

// The managed variables of `current` taken from `saved`; the result is pretty JSON.
std::expected<std::string, std::string> restore_claude_env(std::string_view current_text, std::string_view saved_text);

// `current` with every variable the program changed (before != managed) put back,
// refused when someone gave such a variable a third value; the credential keys
// are checked even when the program left them as they were.
std::expected<boost::json::object, std::string> check_claude_env_fields(std::string_view current_text,
                                                                        std::string_view before_text,
                                                                        std::string_view managed_text);

// Writes or removes ANTHROPIC_DEFAULT_<FAMILY>_MODEL and ..._MODEL_NAME from `roles`.
void set_claude_family_models(boost::json::object& env, const boost::json::value& roles);

// client-repair-<32 hex>.json in the data folder, never over an existing file.
std::expected<void, std::string> write_client_repair_backup(const core::Vorna& core, std::string_view client,
                                                            std::string_view text);

// One {name, scopes: ["process"], canRemoveAutomatically: false} per listed variable
// that is set, not empty and valid UTF-8 in this process's environment.
boost::json::array claude_env_override_items(const std::vector<std::string_view>& names);

}  // namespace qv::clients
