#pragma once

// The gateway exists only between a start and a stop. The start claims the trace
// writer lease, binds the loopback listener, builds the shared context, serves,
// and points the clients at the gateway; the stop refuses while answers are still
// produced (unless forced), refuses new requests, puts the clients back on their
// direct configuration and waits a bounded time for the server.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "catalog/model_cache_reader.hpp"
#include "gateway/context.hpp"

namespace qv::gateway {

inline constexpr std::uint16_t kGatewayPort = 45233;

class GatewayServer;

// The running-gateway record; the program holds it exactly while the gateway runs.
struct GatewayRuntime {
  TakeoverRecord takeover;
  std::shared_ptr<RequestActivity> activity;
  std::shared_ptr<SharedGatewayContext> context;
  std::unique_ptr<GatewayServer> server;            // the server task and its one-shot shutdown
  std::unique_ptr<ShutdownSender> shutdown_watch;  // relays wait on the receiving side
  std::uint16_t port = 0;
  bool codex_managed = false;
  bool codex_official = false;

  std::shared_ptr<const GatewaySeams> seams;
  traces::TraceStoreHandle trace_store;
  // Keeps the connections' model cache files in memory while requests read them.
  std::unique_ptr<catalog::ModelCacheWatch> model_caches;
  std::filesystem::path data_folder;
  std::chrono::milliseconds server_stop_wait{15000};

  GatewayRuntime();
  ~GatewayRuntime();
  GatewayRuntime(GatewayRuntime&&) noexcept;
  GatewayRuntime& operator=(GatewayRuntime&&) noexcept;
};

using Done = std::expected<void, std::string>;

// `slot` is the program's running-gateway member; a shared_ptr so that its owner can
// hold it with only a forward declaration of GatewayRuntime. Both block until done
// and must not be called on a gateway thread.
Done start_gateway(std::shared_ptr<GatewayRuntime>& slot, GatewayStartInput input);
Done stop_gateway(std::shared_ptr<GatewayRuntime>& slot, bool force);
Done stop_gateway_forced(std::shared_ptr<GatewayRuntime>& slot);

// index.json of the trace folder: absent gives the empty index; the bytes read come along.
struct TraceIndexRead {
  boost::json::value index;
  std::string bytes;
};
std::expected<TraceIndexRead, std::string> read_trace_index(const std::filesystem::path& trace_folder);

}  // namespace qv::gateway

namespace qv::gateway {

// What the state snapshot shows of the gateway; all zero and false when it is stopped.
struct GatewayStatus {
  bool running = false;
  std::uint16_t port = 0;
  std::uint64_t active_requests = 0;
  std::uint64_t waiting_tools = 0;
  bool codex_taken_over = false;   // codexManaged of the takeover
  bool claude_taken_over = false;  // the takeover recorded a Claude configuration path
  std::string local_base_url;      // "http://127.0.0.1:<port>"; empty when stopped
};

GatewayStatus gateway_status(const GatewayRuntime* running);

}  // namespace qv::gateway
