/*
 * Answers the core's questions about a gateway that may or may not be running, and turns its
 * takeover record from JSON into typed texts and flags. The core's running_gateway pointer
 * decides: while it is null, both the port and the takeover come back empty.
 */
#include "core/running_gateway.hpp"

#include "core/json_access.hpp"
#include "core/vorna.hpp"

namespace qv::core {

GatewayTakeover read_gateway_takeover(const boost::json::value& record) {
  GatewayTakeover takeover;
  takeover.codex_before = json_str(record, "before");
  takeover.codex_managed = json_str(record, "managed");
  takeover.codex_managed_flag = is_true(member(record, "codexManaged"));
  takeover.codex_official = is_true(member(record, "codexOfficial"));
  // The path is recorded even when Claude Code was left out; its two texts say it was taken over.
  const boost::json::array* claude = as_array(member(record, "claude"));
  // Only an array of exactly two strings counts, the text before and then the managed one; any
  // other shape leaves `claude` empty.
  if (claude != nullptr && claude->size() == 2 && (*claude)[0].is_string() && (*claude)[1].is_string()) {
    takeover.claude = GatewayTakeover::Claude{std::filesystem::path(json_str(record, "claudeConfigPath")),
                                              std::string((*claude)[0].get_string()),
                                              std::string((*claude)[1].get_string())};
  }
  return takeover;
}

bool gateway_running(const Vorna& core) { return core.running_gateway != nullptr; }

std::optional<std::uint16_t> running_gateway_port(const Vorna& core) {
  if (!core.running_gateway) return std::nullopt;
  return core.running_gateway->port();
}

std::optional<GatewayTakeover> running_gateway_takeover(const Vorna& core) {
  if (!core.running_gateway) return std::nullopt;
  // Read anew on each call; the result owns its strings, so it stays valid after a later
  // clear_takeover.
  return read_gateway_takeover(core.running_gateway->takeover_record());
}

}  // namespace qv::core
