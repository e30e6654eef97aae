#pragma once

// The whole core state as the one JSON object the web interface renders. Its keys
// are a contract with the interface; its revision changes exactly when anything
// else in the object changed since the last snapshot.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/settings.hpp"

namespace qv::core {

struct Vorna;

// The caller holds the core mutex. Only the state revision changes.
boost::json::object build_state_snapshot(Vorna& core);

// A byte count as the interface shows it: "0 B", "1.5 KB", "10 KB", "2.0 GB", "1024 TB".
std::string storage_text(std::uint64_t bytes);

// Answers of the client integration that the snapshot asks for; until it registers
// them, no connection needs the gateway and the Claude Code settings file is the
// one inside its configuration folder.
struct SnapshotHooks {
  std::function<bool(const Vorna&, const Provider&, std::string_view client)> route_requires_gateway;
  std::function<std::string(const Vorna&)> claude_settings_path;
  // The text of a Codex configuration that cannot be used, or empty.
  std::function<std::string(const Vorna&)> codex_config_error;
};
SnapshotHooks& snapshot_hooks();

}  // namespace qv::core
