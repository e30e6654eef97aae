#pragma once

// The whole core state as the one JSON object the web interface renders. Its keys
// are a contract with the interface; its revision changes exactly when anything
// else in the object changed since the last snapshot.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <filesystem>

namespace qv::core {

struct Vorna;
struct Provider;

// The trace store as the snapshot shows it; all zero while no store is open.
struct TraceFigures {
  std::uint64_t sessions = 0;
  std::uint64_t traces = 0;
  std::uint64_t storage_bytes = 0;
  std::uint64_t history_revision = 0;
  std::optional<std::string> storage_notice;
  std::optional<std::string> last_error;
};

// What the snapshot shows of the subsystems above the core, gathered by the caller.
// The running gateway is read from the core state itself.
struct SnapshotInputs {
  TraceFigures traces;
  // Whether the selected ChatGPT or Claude connection works only through the gateway
  // (protocol conversion or a subscription sign-in). No connection does until the
  // client integration answers it.
  bool codex_route_needs_gateway = false;
  bool claude_route_needs_gateway = false;
  // The client integration's answers, asked under the core lock while the snapshot
  // is built; an unset hook leaves the flag above, or the folder's settings.json.
  std::function<bool(const Vorna&, const Provider&, std::string_view client)> route_requires_gateway;
  std::function<std::filesystem::path(const Vorna&)> claude_settings_path;
};

// The caller holds the core mutex. Only the state revision changes.
boost::json::object build_state_snapshot(Vorna& core, const SnapshotInputs& inputs);

// The last metadata refresh's record in the data folder, whatever its shape, or
// {"status":"idle"} when there is none that reads as JSON.
boost::json::value read_metadata_refresh_state(const std::filesystem::path& data_root);

// A byte count as the interface shows it: "0 B", "1.5 KB", "10 KB", "2.0 GB", "1024 TB".
std::string storage_text(std::uint64_t bytes);

}  // namespace qv::core
