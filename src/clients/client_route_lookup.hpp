#pragma once

// Small decisions about the Codex and Claude Code routes that the rest of the
// client integration shares: whether Codex keeps its official login, whether that
// login may stand in for a subscription account, and whether a connection can be
// used only through the gateway. All read-only; the caller holds the core lock.

#include <string>
#include <string_view>

#include "core/settings.hpp"

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

// codexEnhancements.preserveOfficialLogin is the boolean true.
bool preserve_official_login(const core::Vorna& core);

// Codex's own ChatGPT sign-in in its auth.json may serve the official account:
// "official-chatgpt" itself, or an imported official account whose identity is the
// signed-in one. Every read or parse failure counts as false.
bool has_official_chatgpt_login(const core::Vorna& core, std::string_view account_id);

// "chatgpt", "api-key" or "unknown", from Codex's auth.json.
std::string codex_login_kind(const core::Vorna& core);

// The connection reaches its model service for this client only through the
// gateway: a protocol the client does not speak, or a subscription sign-in the
// client cannot hold itself. Never fails.
bool route_requires_gateway(const core::Vorna& core, const core::Provider& connection, std::string_view client);

}  // namespace qv::clients
