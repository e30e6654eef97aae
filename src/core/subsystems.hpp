#pragma once

// The subsystems above the core (the gateway and the trace store) as the core's
// operations reach them while they run. The program implements this over the
// subsystems it owns and hands it to each dispatch; the core never keeps it.

#include <expected>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/messages.hpp"
#include "core/state_snapshot.hpp"

namespace qv::core {

struct Vorna;

class Subsystems {
 public:
  virtual ~Subsystems() = default;

  // Every member is called with the core mutex held. Whether a gateway runs is the
  // core state's running_gateway.
  // Starts the gateway for the core state and leaves its record there; called only
  // while none runs.
  virtual std::expected<void, std::string> start_gateway(Vorna& core) = 0;
  // Stops the core state's running gateway and removes its record. Unforced, it
  // refuses while answers are active or tool calls wait; after a refusal the
  // gateway still runs.
  virtual std::expected<void, std::string> stop_gateway(Vorna& core, bool force) = 0;
  // The usage totals of the trace store; nothing while no store is open.
  virtual std::optional<boost::json::value> trace_usage_statistics() = 0;
  // Gives the trace store the reference price rules of the price cache when they
  // differ from those it prices with, and recounts its statistics then.
  virtual void reload_reference_prices() {}
  // Hands a running gateway's service switching the settings after they changed.
  virtual void sync_service_switching(const Vorna& core) { (void)core; }
  // What the state snapshot shows of these subsystems, read now.
  virtual SnapshotInputs snapshot_inputs() = 0;
  // The trace dashboard's address, starting it when none runs; a message when it
  // cannot start or the program has no dashboard.
  // Gives the trace dashboard the application's new theme or language and tells its
  // open pages; nothing to do while no trace store is open.
  virtual std::expected<void, std::string> show_dashboard_theme(const std::string& theme) {
    (void)theme;
    return {};
  }
  virtual std::expected<void, std::string> show_dashboard_language(const std::string& language) {
    (void)language;
    return {};
  }
  // The trace store's live figures for a verification run: {eventReceivers,
  // pageCacheFiles, pageCacheBytes, recordingSessions, historyRunning}; zeros while
  // no store is open.
  virtual std::expected<boost::json::value, std::string> trace_resources() {
    return boost::json::value(boost::json::object{{"eventReceivers", 0},
                                                  {"pageCacheFiles", 0},
                                                  {"pageCacheBytes", 0},
                                                  {"recordingSessions", 0},
                                                  {"historyRunning", false}});
  }
  virtual std::expected<std::string, std::string> dashboard_url(Vorna& core) {
    (void)core;
    return std::unexpected(std::string(msg::kOperationNotAvailable) + "getDashboardUrl");
  }
};

}  // namespace qv::core
