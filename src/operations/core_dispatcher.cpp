#include "operations/core_dispatcher.hpp"

#include <filesystem>
#include <string>

#include "core/messages.hpp"
#include "core/running_gateway.hpp"
#include "core/settings.hpp"
#include "net/blocking_pool.hpp"
#include "operations/messages.hpp"

namespace qv::operations {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

OperationResult fail(std::string text) { return std::unexpected(std::move(text)); }

OperationResult unsupported(std::string_view name) {
  return fail(std::string(core::msg::kUnsupportedOperation) + std::string(name));
}

// The storage trial may only move the isolated data folder into a folder of its own.
std::expected<void, std::string> check_trial_destination(const core::Vorna& core, const json::value& first) {
  const json::value* destination = first.is_object() ? first.get_object().if_contains("destination") : nullptr;
  if (destination == nullptr || !destination->is_string()) {
    return std::unexpected(std::string(msg::kMissingIsolatedDestination));
  }
  const fs::path root = core.data_root.lexically_normal();
  const fs::path target = fs::path(std::string(destination->get_string())).lexically_normal();
  auto outside = std::unexpected(std::string(msg::kTrialOutsideIsolatedRoot));
  if (!target.is_absolute()) return outside;
  auto inner = target.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator of the root
    if (inner == target.end() || *inner != part) return outside;
    ++inner;
  }
  // Something must remain below the root, and none of it empty or a way back up.
  bool below = false;
  for (; inner != target.end(); ++inner) {
    if (inner->empty()) continue;
    if (*inner == "..") return outside;
    below = true;
  }
  if (!below) return outside;
  return {};
}

}  // namespace

net::Awaitable<OperationResult> dispatch_core_operation(const Registries& registries, core::Vorna& core,
                                                        core::Subsystems& above, std::string_view name,
                                                        const json::array& args) {
  if (core.resetting) co_return fail(core::msg::kResetInProgress);
  const CoreRegistry::Entry* entry = registries.core.find(name);
  if (entry != nullptr && entry->marks.settings_fresh) {
    // Made apart from its co_await, whose temporaries g++ 12 destroys twice.
    auto check = net::await_blocking<std::expected<void, std::string>>(
        [&core] { return core::ensure_settings_unchanged(core); });
    auto fresh = co_await std::move(check);
    if (!fresh) co_return fail(fresh.error());
  }
  const json::value first = args.empty() ? json::value(nullptr) : args.front();

  // The storage trial exists only for isolated runs; elsewhere the name is unknown.
  if (name == "smokeStorageMigration") {
    if (!core.isolated) co_return unsupported(name);
    if (auto checked = check_trial_destination(core, first); !checked) co_return fail(checked.error());
  }
  if (entry == nullptr) co_return unsupported(name);
  if (!entry->arm) co_return fail(std::string(core::msg::kOperationNotAvailable) + std::string(name));

  CoreCall call{core, above, name, args, first};
  OperationResult result;
  if (entry->marks.gateway_procedure && registries.gateway_procedure && core::gateway_running(core)) {
    result = co_await registries.gateway_procedure(call, entry->arm);
  } else {
    result = co_await entry->arm(call);
  }
  // A change of the settings reaches a running gateway's service switching at once.
  const bool changes_settings = entry->marks.settings_fresh || entry->marks.own_freshness_check;
  if (result && changes_settings && core::gateway_running(core)) above.sync_service_switching(core);
  co_return result;
}

net::Awaitable<OperationResult> dispatch_core_locked(const Registries& registries, core::CoreHandle core,
                                                     core::Subsystems& above, std::string name, json::array args) {
  core::CoreLock::Hold hold = co_await core->lock();
  co_return co_await dispatch_core_operation(registries, core->state_while_held(hold), above, name, args);
}

}  // namespace qv::operations
