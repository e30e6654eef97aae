#include "operations/gateway_procedure.hpp"

#include <fmt/core.h>

#include "clients/codex_config_status.hpp"
#include "core/json_access.hpp"
#include "core/state_snapshot.hpp"
#include "gateway/core_adapter.hpp"
#include "net/blocking_pool.hpp"
#include "operations/connection_operations.hpp"
#include "operations/core_dispatcher.hpp"
#include "operations/messages.hpp"

namespace qv::operations {
namespace json = boost::json;

namespace {

using Done = std::expected<void, std::string>;

// Puts the record back however the procedure ends.
class PutBack {
 public:
  PutBack(RunningGatewayAccess& access, std::shared_ptr<gateway::GatewayRuntime> running)
      : access_(access), running_(std::move(running)) {}
  ~PutBack() { put_back(); }
  void put_back() {
    if (running_) access_.put_back_running_gateway(std::move(running_));
    running_.reset();
  }
  PutBack(const PutBack&) = delete;
  PutBack& operator=(const PutBack&) = delete;
  gateway::GatewayRuntime& running() { return *running_; }

 private:
  RunningGatewayAccess& access_;
  std::shared_ptr<gateway::GatewayRuntime> running_;
};

Done give_clients_back(const core::Vorna& core, gateway::GatewayRuntime& running) {
  if (running.seams && running.seams->apply_pending_provider_switch) {
    if (auto undone = running.seams->apply_pending_provider_switch(running.takeover); !undone) return undone;
  }
  // The clients are on their direct configuration now: should re-pointing them
  // fail, a later stop must not find the old takeover and call the direct files drift.
  gateway::replace_takeover(running, gateway::empty_takeover());
  std::error_code ignored;
  std::filesystem::remove(core.data_root / "gateway-recovery.json", ignored);
  return {};
}

OperationResult choose_result(CoreCall& call, const OperationResult& nested, const Done& pointed) {
  if (!nested) return nested;
  if (!pointed) return std::unexpected(fmt::format(fmt::runtime(msg::kGatewayUpdateFailed), pointed.error()));
  if (call.name == "updateCodexConfig") {
    auto status = clients::codex_config_status(call.core, true);
    if (!status) return std::unexpected(status.error());
    return json::value(std::move(*status));
  }
  const json::object* object = nested->if_object();
  if (object != nullptr && object->contains("connections")) {
    json::object view = connection_view(call.core);
    const json::value* warning = object->if_contains("warning");
    if (warning != nullptr && !warning->is_null() && !core::is_true(object->if_contains("traceRequired"))) {
      view["warning"] = *warning;
    }
    return json::value(std::move(view));
  }
  if (object != nullptr && object->contains("readiness")) {
    return json::value(core::build_state_snapshot(call.core, call.above.snapshot_inputs()));
  }
  return nested;
}

}  // namespace

std::vector<std::string> connection_bearer_tokens(const core::Settings& settings) {
  std::vector<std::string> tokens;
  for (const core::Provider& connection : settings.connections) {
    if (!connection.bearer_token.empty()) tokens.push_back(connection.bearer_token);
  }
  return tokens;
}

GatewayProcedure make_gateway_procedure(const Registries& registries) {
  return [&registries](CoreCall& call, const CoreArm& arm) -> net::Awaitable<OperationResult> {
    auto* access = dynamic_cast<RunningGatewayAccess*>(&call.above);
    std::shared_ptr<gateway::GatewayRuntime> taken = access ? access->take_running_gateway() : nullptr;
    if (!taken) co_return co_await arm(call);
    PutBack record(*access, std::move(taken));

    core::Vorna& core = call.core;
    gateway::GatewayRuntime& running = record.running();
    auto undo = net::await_blocking<Done>([&core, &running] { return give_clients_back(core, running); });
    Done undone = co_await std::move(undo);
    if (!undone) co_return std::unexpected(undone.error());

    const OperationResult nested = co_await dispatch_core_operation(registries, core, call.above, call.name, call.args);

    auto point = net::await_blocking<Done>(
        [access, &core, &running] { return access->point_gateway_at_settings(core, running); });
    const Done pointed = co_await std::move(point);
    record.put_back();
    co_return choose_result(call, nested, pointed);
  };
}

}  // namespace qv::operations
