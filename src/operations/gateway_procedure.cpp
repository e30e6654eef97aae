/*
 * Wraps a core operation that arrives while a gateway runs: the clients get their direct
 * configuration back, the same operation is dispatched a second time, and the gateway is then
 * pointed at the resulting settings. Because the running record is out of the core meanwhile, the
 * second dispatch goes straight to the arm instead of entering this procedure again. The answer is
 * chosen last, from both the operation's result and that of the re-pointing.
 */
#include "operations/gateway_procedure.hpp"

#include <fmt/core.h>

#include "clients/codex_config_status.hpp"
#include "core/json_access.hpp"
#include "core/state_snapshot.hpp"
#include "clients/pending_switch.hpp"
#include "net/blocking_pool.hpp"
#include "operations/connection_operations.hpp"
#include "operations/core_dispatcher.hpp"
#include "operations/messages.hpp"

namespace qv::operations {
namespace json = boost::json;

namespace {

using Done = std::expected<void, std::string>;

// Takes the running-gateway record out of the core state and puts it back however
// the procedure ends.
class TakenOut {
 public:
  explicit TakenOut(core::Vorna& core) : core_(core), running_(std::move(core.running_gateway)) {
    core.running_gateway.reset();
  }
  ~TakenOut() { put_back(); }
  // Works once: the first call empties `running_`, so the destructor does nothing after an
  // explicit call. With no record taken, the core is left untouched.
  void put_back() {
    if (running_) core_.running_gateway = std::move(running_);
    running_.reset();
  }
  TakenOut(const TakenOut&) = delete;
  TakenOut& operator=(const TakenOut&) = delete;
  explicit operator bool() const { return running_ != nullptr; }
  core::RunningGateway& running() { return *running_; }

 private:
  core::Vorna& core_;
  std::shared_ptr<core::RunningGateway> running_;
};

// When undoing fails, the takeover record and the recovery file both stay, so the takeover is
// still known. A failure to delete the file, such as its absence, is ignored.
Done give_clients_back(const core::Vorna& core, core::RunningGateway& running) {
  if (auto undone = clients::apply_pending_provider_switch(core, running.takeover_record()); !undone) return undone;
  // The clients are on their direct configuration now: should re-pointing them
  // fail, a later stop must not find the old takeover and call the direct files drift.
  running.clear_takeover();
  std::error_code ignored;
  std::filesystem::remove(core.data_root / "gateway-recovery.json", ignored);
  return {};
}

// The operation's own error comes before one from the re-pointing. Successful answers that
// describe state are built anew, recognised by the operation's name or by a "connections" or
// "readiness" member, because the nested ones were made while no gateway showed as running.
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
    core::Vorna& core = call.core;
    TakenOut record(core);
    if (!record) co_return co_await arm(call);

    core::RunningGateway& running = record.running();
    auto undo = net::await_blocking<Done>([&core, &running] { return give_clients_back(core, running); });
    Done undone = co_await std::move(undo);
    if (!undone) co_return std::unexpected(undone.error());

    // A failed operation does not end the procedure here: the clients have already been given back
    // and must be pointed at the gateway again either way.
    const OperationResult nested = co_await dispatch_core_operation(registries, core, call.above, call.name, call.args);

    auto point = net::await_blocking<Done>([&core, &running] { return running.point_at_settings(core); });
    const Done pointed = co_await std::move(point);
    // Must come before choose_result, whose view and snapshot read the core and should see the
    // gateway.
    record.put_back();
    co_return choose_result(call, nested, pointed);
  };
}

std::vector<std::string> program_args(core::Subsystems& above) {
  // Null when this object does not also implement ProgramRun; the list is then empty.
  auto* run = dynamic_cast<ProgramRun*>(&above);
  return run ? run->process_args() : std::vector<std::string>();
}

}  // namespace qv::operations
