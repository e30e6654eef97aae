/*
 * Starts and stops the gateway on request and answers with the dashboard address, the usage
 * statistics and the program's state. A toggle changes the gateway first and then keeps the choice
 * as `traceDesiredEnabled` in the settings; the resume operation reads that value back and starts
 * the gateway when it is wanted but not running. Toggle and resume both answer with a state
 * snapshot built from the core and the subsystems' inputs. The operations are registered as
 * blocking arms of the core registry.
 */
#include "operations/tracing_operations.hpp"

#include "core/client_routes.hpp"
#include "core/messages.hpp"
#include "core/running_gateway.hpp"
#include "core/settings.hpp"
#include "core/state_snapshot.hpp"

namespace qv::operations {
namespace json = boost::json;
using core::Subsystems;
using core::Vorna;
using core::client_routes;
using core::ensure_settings_unchanged;
using core::find_client_route;
using core::save_settings;
using core::selected_codex_connection;

namespace {

OperationResult snapshot(Vorna& core, Subsystems& above) {
  return json::value(build_state_snapshot(core, above.snapshot_inputs()));
}

OperationResult fail(std::string text) { return std::unexpected(std::move(text)); }

// Succeeds at once when the gateway already runs, so repeating a request to turn tracing on is
// harmless.
std::expected<void, std::string> start_tracing(Vorna& core, Subsystems& above) {
  if (gateway_running(core)) return {};
  return above.start_gateway(core);
}

std::expected<void, std::string> stop_tracing(Vorna& core, Subsystems& above, bool force) {
  if (!gateway_running(core)) return {};
  return above.stop_gateway(core, force);
}

// With no arguments, or a first one that is not a boolean, the present state is flipped; `[true]`
// starts, `[false]` stops without force and `[false, true]` stops with it.
OperationResult toggle_tracing(Vorna& core, Subsystems& above, const json::array& args) {
  const bool wanted = !args.empty() && args[0].is_bool() ? args[0].get_bool() : !gateway_running(core);
  if (wanted) {
    if (auto fresh = ensure_settings_unchanged(core); !fresh) return fail(fresh.error());
    if (auto started = start_tracing(core, above); !started) return fail(started.error());
  } else {
    const bool force = args.size() >= 2 && args[1].is_bool() && args[1].get_bool();
    if (auto stopped = stop_tracing(core, above, force); !stopped) return fail(stopped.error());
  }
  // Reached only once the gateway is in the wanted state: a failed start or stop has returned by
  // now and leaves the kept choice as it was.
  core.settings.kept["traceDesiredEnabled"] = wanted;
  if (auto saved = save_settings(core); !saved) {
    // The gateway is already in its new state: the page must see it, with the
    // reason the choice did not reach settings.json.
    json::object shown = build_state_snapshot(core, above.snapshot_inputs());
    shown["lastError"] = saved.error();
    return json::value(std::move(shown));
  }
  return snapshot(core, above);
}

// A stored boolean decides alone, so a stored false wins even when client routes exist. Without
// one, a selected codex connection or any client route is enough.
bool tracing_wanted(const Vorna& core) {
  if (const json::value* desired = core.settings.kept.if_contains("traceDesiredEnabled"); desired && desired->is_bool()) {
    return desired->get_bool();
  }
  return selected_codex_connection(core).has_value() || find_client_route(core, "claude").has_value() ||
         !client_routes(core).empty();
}

// Only ever starts: a gateway that runs although tracing is not wanted is left running.
OperationResult resume_tracing(Vorna& core, Subsystems& above) {
  if (tracing_wanted(core) && !gateway_running(core)) {
    if (auto started = start_tracing(core, above); !started) return fail(started.error());
  }
  return snapshot(core, above);
}

// The dashboard's address as text.
OperationResult get_dashboard_url(Vorna& core, Subsystems& above) {
  auto address = above.dashboard_url(core);
  if (!address) return fail(address.error());
  return json::value(*address);
}

}  // namespace

void add_tracing_arms(Registries& registries) {
  auto& arms = registries.core;
  arms.add_arm("toggleTracing", blocking_arm([](CoreCall& call) { return toggle_tracing(call.core, call.above, call.args); }));
  arms.add_arm("getDashboardUrl", blocking_arm([](CoreCall& call) { return get_dashboard_url(call.core, call.above); }));
  arms.add_arm("resumeTracing", blocking_arm([](CoreCall& call) { return resume_tracing(call.core, call.above); }));
  arms.add_arm("getTraceStats", blocking_arm([](CoreCall& call) -> OperationResult {
                 if (auto statistics = call.above.trace_usage_statistics()) return std::move(*statistics);
                 return fail(std::string(core::msg::kOperationNotAvailable) + "getTraceStats");
               }));
}

}  // namespace qv::operations
