#pragma once

// The running-gateway record as the core state holds it: present exactly while the
// gateway runs. The gateway sits above the core and fills it in; the core and the
// operations see the bound port, what the gateway wrote into Codex and Claude
// Code when it took them over, and the ways to point a gateway that keeps running
// at changed settings. Every member is called under the core lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace qv::core {

struct Vorna;

class RunningGateway {
 public:
  virtual ~RunningGateway() = default;

  virtual std::uint16_t port() const = 0;
  // What the takeover wrote, as gateway-recovery.json stores it:
  // {before, claude, claudeConfigPath, codexManaged, codexOfficial, managed}.
  virtual const boost::json::value& takeover_record() const = 0;
  // Replies in progress and tool calls waiting for the client, read now.
  virtual std::uint64_t active_requests() const = 0;
  virtual std::uint64_t waiting_tools() const = 0;

  // The clients are on their direct configuration again: a later stop must not
  // find the old takeover and take the direct files for outside changes.
  virtual void clear_takeover() = 0;
  // Points the clients and the gateway's shared context (under its write lock) at
  // the core's current settings, then keeps the takeover this wrote. File work.
  virtual std::expected<void, std::string> point_at_settings(const Vorna& core) = 0;
  // After a client route changed: the gateway serves the new routes at once.
  virtual void refresh_routes(const Vorna& core) = 0;
};

// What the running gateway wrote into the clients, read from its takeover record.
struct GatewayTakeover {
  std::string codex_before;   // config.toml before the takeover
  std::string codex_managed;  // config.toml as the gateway wrote it
  bool codex_managed_flag = false;
  bool codex_official = false;  // only the official login was redirected
  // Present only when Claude Code was taken over.
  struct Claude {
    std::filesystem::path settings_path;
    std::string before;
    std::string managed;
  };
  std::optional<Claude> claude;
};

GatewayTakeover read_gateway_takeover(const boost::json::value& record);

bool gateway_running(const Vorna& core);
// The bound port; nothing while no gateway runs.
std::optional<std::uint16_t> running_gateway_port(const Vorna& core);
// The running gateway's takeover; nothing while no gateway runs.
std::optional<GatewayTakeover> running_gateway_takeover(const Vorna& core);

}  // namespace qv::core
