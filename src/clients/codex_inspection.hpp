#pragma once

// Codex's own configuration as the client target when no connection is chosen for
// it: the provider its config.toml names, or its official sign-in or API key in
// auth.json. Setups the gateway cannot serve are refused here. Beside that, what
// the rest asks of Codex's sign-in and of the client configuration folders.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/settings.hpp"
#include "net/awaitable.hpp"

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

// The provider table config.toml names, or inspect_codex_config for the official one.
std::expected<std::optional<core::Provider>, std::string> inspect_codex_route(const core::Vorna& core,
                                                                              bool verification);
// The official sign-in or API key; nothing when Codex has neither file or no credential.
std::expected<std::optional<core::Provider>, std::string> inspect_codex_config(const core::Vorna& core,
                                                                               bool verification);

struct CodexLoginSnapshot {
  std::string account_id;
  std::string model;
  std::optional<boost::json::value> models_cache;
  std::optional<core::Provider> official_target;
  friend bool operator==(const CodexLoginSnapshot& a, const CodexLoginSnapshot& b) {
    return a.account_id == b.account_id && a.model == b.model && a.models_cache == b.models_cache &&
           a.official_target.has_value() == b.official_target.has_value() &&
           (!a.official_target || a.official_target->bearer_token == b.official_target->bearer_token);
  }
};
// Taken before and after a catalogue fetch; refuses when the official sign-in the
// target was built from has changed since.
std::expected<CodexLoginSnapshot, std::string> check_codex_login_change(const core::Vorna& core,
                                                                        bool with_official_target, bool verification);

// Keeps the Codex connection's native-auth binding right: dropped while Codex's own
// sign-in serves the account, rebuilt otherwise; saves the settings when it changed.
net::Awaitable<std::expected<void, std::string>> codex_native_auth_binding(core::Vorna& core);

// The client's configuration folder exists, or is created at a place reached
// without links. "codex" or "claude".
std::expected<void, std::string> validate_client_config_dir(const core::Vorna& core, std::string_view client);

}  // namespace qv::clients
