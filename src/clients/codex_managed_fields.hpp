#pragma once

// Codex's config.toml as it would be without the gateway's edits: every field that
// tracing changed goes back to its value from before, every change the user made
// elsewhere stays, and a managed field that someone gave a third value refuses the
// undo. Used by the gateway's stop, the start-up recovery of an unclean stop and
// the gateway's table of each client's own service.

#include <expected>
#include <string>
#include <string_view>

namespace qv::clients {

// `official`: the Codex target was the client's own configuration, so only the two
// base-address keys and the custom provider's base_url were managed. Writes nothing.
std::expected<std::string, std::string> check_managed_codex_fields(std::string_view current_text,
                                                                   std::string_view before_text,
                                                                   std::string_view managed_text, bool official);

}  // namespace qv::clients
