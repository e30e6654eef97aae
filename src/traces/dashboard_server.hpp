#pragma once

// The trace dashboard: a small HTTP server on 127.0.0.1 that shows the trace
// store in a web view. It starts the first time its address is asked for, on a
// port the system chooses, and draws a token each start: only requests that carry
// it (in the query or in the cookie an answer to the query sets) are served, so
// that another local program cannot read the traces or delete sessions. Fonts are
// served before every other check; then Host, token and, for anything but GET,
// Origin are checked. The live event stream relays the trace store's frames; the
// page and its API run on the pool for blocking work.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/vorna.hpp"
#include "traces/dashboard_api.hpp"
#include "traces/trace_store.hpp"

namespace qv::net {
class LoopbackListener;
}

namespace qv::traces {

inline constexpr auto kDashboardHeartbeat = std::chrono::seconds(10);
inline constexpr std::size_t kSmokeReportLimit = 131072;
inline constexpr const char* kSmokeReportFile = "native-viewer-smoke.json";

struct DashboardOptions {
  DashboardShell shell;
  // The silence after which an event stream sends a heartbeat; tests shorten it.
  std::chrono::milliseconds heartbeat = kDashboardHeartbeat;
};

class DashboardServer final : public core::DashboardSlot {
 public:
  static std::expected<std::unique_ptr<DashboardServer>, std::string> start(TraceStoreHandle store,
                                                                          DashboardOptions options);
  // Releases: open streams end, kept connections answer 410, new ones are refused.
  ~DashboardServer() override;

  // "http://127.0.0.1:<port>/?token=<token>"
  std::string address() const;
  std::uint16_t port() const;

  struct Shared;

 private:
  DashboardServer(std::shared_ptr<Shared> shared, std::unique_ptr<net::LoopbackListener> listener);
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<net::LoopbackListener> listener_;
};

// Core lock held. Starts the dashboard over `store` unless the core holds one.
std::expected<std::string, std::string> open_trace_dashboard(core::Vorna& core, const TraceStoreHandle& store,
                                                             const DashboardOptions& options);
// Core lock held. Nothing happens when the core holds no dashboard.
void release_trace_dashboard(core::Vorna& core);

}  // namespace qv::traces
