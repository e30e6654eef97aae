#pragma once

// While tracing is off Codex talks to its model service itself. Its config.toml is
// pointed at the connection chosen for Codex: a provider entry with the service's
// own address and key, a token command that asks this program for a subscription
// account's fresh token, or Codex's built-in "openai" provider with its own login.
// Every rewrite is recorded in codex-direct.json first (the text before direct mode,
// the text written, the provider ids involved), so that the next run takes back
// exactly what the previous one wrote and leaves everything else alone. Fields that
// someone else changed are never overwritten unless the user confirmed the takeover,
// and a confirmed takeover saves the file's text as codex/backup-<ms>.toml first.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/toml_document.hpp"
#include "signin/native_auth_binding.hpp"

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

// The default bases of the resume alias when config.toml names none.
inline constexpr std::string_view kAliasChatgptBase = "https://chatgpt.com/backend-api";
inline constexpr std::string_view kAliasOpenaiBase = "https://api.openai.com/v1";

// What a run needs of the process it runs in: its own arguments, from which an
// isolated verification run's test switches are handed on to the token command.
struct CodexDirectRun {
  bool takeover_confirmed = false;
  std::vector<std::string> process_args;
};

// The `auth` table of a provider entry served through a native-auth binding:
// this program's executable with "--native-auth-token", the binding and the data
// root (and, in isolated verification, "--rpc" and the test switches it runs with).
std::expected<boost::json::object, std::string> native_auth_token_command(const core::Vorna& core,
                                                                          const signin::Binding& binding,
                                                                          const std::vector<std::string>& process_args);

// Rewrites config.toml for the connection selected for "codex". The caller holds
// the core exclusively; only the user's explicit confirmation passes
// `takeover_confirmed`.
std::expected<void, std::string> apply_codex_direct_config(const core::Vorna& core, const CodexDirectRun& run);

// An edit this program makes to config.toml outside a direct run: the official
// login's model, the emptying of a file Codex cannot read. While direct mode is in
// force the ledger's `managed` text takes the same edit, so that the next run counts
// it as this program's own write and not as someone else's change. Called once the
// file holds the edit; without a ledger it does nothing.
using CodexOwnEdit = std::function<std::expected<void, std::string>(core::TomlDocument&)>;
std::expected<void, std::string> record_own_codex_edit(const core::Vorna& core, const CodexOwnEdit& edit);

}  // namespace qv::clients
