#pragma once

// The state of automatic service switching while the gateway runs: the switching
// configuration copied from the settings (behind a read/write lock) and the
// runtime document of service-switching-runtime.json (behind its own mutex).
// When both are held, the configuration lock is taken first.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "gateway/gateway_connection.hpp"

namespace qv::gateway {

// One client's entry of the settings key `serviceSwitching`.
struct SwitchingEntry {
  bool enabled = false;
  std::vector<std::string> provider_ids;  // connection ids in switching order
  bool operator==(const SwitchingEntry&) const = default;
};

// Which service last served a conversation.
struct SwitchingAffinity {
  std::string provider;  // the id of the connection that served
  std::uint64_t at = 0;  // Unix seconds of that answer
  bool operator==(const SwitchingAffinity&) const = default;
};

// The content of service-switching-runtime.json.
struct SwitchingRuntime {
  boost::json::value selected;                          // the settings' `selected` the affinities belong to
  std::map<std::string, SwitchingAffinity> affinity;    // by affinity key
  std::map<std::string, std::uint64_t> blocked;         // service key -> Unix seconds until which it is skipped
};

struct SwitchingConfiguration {
  std::vector<GatewayConnection> connections;  // the settings' connections, in their order
  boost::json::value selected;
  std::map<std::string, SwitchingEntry> clients;
};

// What the switching takes from the settings: `selected`, `serviceSwitching`
// (null when absent) and the saved connections.
struct SwitchingSettings {
  boost::json::value selected;
  boost::json::value service_switching;
  std::vector<GatewayConnection> connections;
};

struct SwitchingState {
  std::filesystem::path runtime_file;
  std::shared_mutex configuration_mutex;
  SwitchingConfiguration configuration;  // guarded by configuration_mutex
  std::mutex runtime_mutex;
  SwitchingRuntime runtime;  // guarded by runtime_mutex
  // Orders the writes of the runtime file: a save whose generation is older than
  // the one last written is dropped, so a slow write never replaces a newer one.
  std::mutex file_mutex;
  std::uint64_t generation = 0;          // guarded by runtime_mutex
  std::uint64_t written_generation = 0;  // guarded by file_mutex
};

}  // namespace qv::gateway
