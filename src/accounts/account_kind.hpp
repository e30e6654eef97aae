#pragma once

// The six account kinds follow from an account's id alone. The full mapping
// lives in the core, which needs it for its view of the Codex connection; this
// folder adds the fallback step that ignores the official prefix.

#include <string_view>

#include "core/client_routes.hpp"

namespace qv::accounts {

using core::account_platform;

// The kind by the prefixes "cursor-", "claude-subscription-", "copilot-" and
// "grok-"; every other id, an official one included, is "chatgpt".
std::string_view platform_by_prefix(std::string_view account_id);

}  // namespace qv::accounts
