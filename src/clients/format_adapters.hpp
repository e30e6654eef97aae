#pragma once

// Five wired clients keep their model settings in formats that plain JSON member
// patches do not cover: Kimi Code and Grok Build in TOML, DeepSeek Harness in
// YAML patch lists, Cline over four JSON files, VS Code in a model group list
// beside its settings. The adapters gather what these need once (files,
// connection, the model's catalog entry, upstream protocol, gateway entry
// address) and build their evidence entries. Nothing is written here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "clients/client_locations.hpp"

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

// What a takeover edit reads of the running program: the core state (its lock
// held by the caller), the environment the client folders are resolved in, and
// whether the program runs in a line mode (it chooses the installation test home).
struct TakeoverSource {
  const core::Vorna& core;
  const ClientEnvironment& env;
  bool line_mode = false;
};

using EvidenceEntries = std::vector<boost::json::object>;

// "http://127.0.0.1:<port>/clients/<client id>", the client's own road into the gateway.
std::string gateway_client_base(std::uint16_t port, std::string_view client_id);

// "openai-responses", "anthropic-messages", or "openai-completions" for anything else.
std::string normalize_adapter_protocol(std::string_view protocol);

// The entries for kimi-code, grok-build, deepseek-harness, cline and vscode;
// nullopt for every other client, whose edits are plain JSON patches.
std::expected<std::optional<EvidenceEntries>, std::string> render_client_adapter(const TakeoverSource& source,
                                                                                 std::string_view client_id,
                                                                                 std::uint16_t port,
                                                                                 const boost::json::value& route);

}  // namespace qv::clients
