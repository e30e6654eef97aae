#include "operations/window_dispatcher.hpp"

#include "core/messages.hpp"
#include "core/state_snapshot.hpp"
#include "operations/core_dispatcher.hpp"
#include "operations/messages.hpp"
#include "operations/operation_gate.hpp"

namespace qv::operations {
namespace json = boost::json;

namespace {

OperationResult fail(std::string text) { return std::unexpected(std::move(text)); }

json::value snapshot(core::Vorna& core, core::Subsystems& above) {
  return json::value(core::build_state_snapshot(core, above.snapshot_inputs()));
}

// The core path: the core dispatcher under the core lock, with the tray state
// published around it and the new state sent to the windows.
net::Awaitable<OperationResult> core_path(const Registries& registries, Shell& shell, const core::CoreHandle& core,
                                          core::Subsystems& above, const std::string& name, const json::array& args) {
  core::CoreLock::Hold hold = co_await core->lock();
  core::Vorna& state = core->state_while_held(hold);
  if (name == "toggleTracing") shell.publish_tray_state(snapshot(state, above), true);
  OperationResult result = co_await dispatch_core_operation(registries, state, above, name, args);
  // Also after a failure: the tray shows what the core holds now.
  shell.publish_tray_state(snapshot(state, above), false);
  if (!result) co_return result;

  const json::value answer = *result;
  if (name == "setTheme") {
    const json::value* theme = answer.is_object() ? answer.get_object().if_contains("theme") : nullptr;
    const std::string_view chosen = theme != nullptr && theme->is_string() ? std::string_view(theme->get_string()) : "day";
    // The saved choice stays; the answer tells the page that the windows did not follow.
    if (auto applied = shell.apply_window_theme(chosen); !applied) result = fail(applied.error());
  }
  if (answer.is_object() && answer.get_object().contains("readiness")) shell.emit_event("vorna-state", answer);
  co_return result;
}

// The names whose own step this dispatcher performs around their core arm.
bool has_launch_at_login_step(std::string_view name) {
  return name == "getState" || name == "refresh" || name == "setStartupEnabled";
}

json::object* startup_of(OperationResult& result) {
  if (!result || !result->is_object()) return nullptr;
  json::value* startup = result->get_object().if_contains("startup");
  return startup != nullptr && startup->is_object() ? &startup->get_object() : nullptr;
}

// getState and refresh: the core's snapshot, then, outside isolated runs and with
// the core lock released, whether the program really launches at login.
net::Awaitable<OperationResult> state_with_registration(const Registries& registries, Shell& shell,
                                                        const core::CoreHandle& core, core::Subsystems& above,
                                                        const std::string& name, const json::array& args) {
  core::CoreLock::Hold hold = co_await core->lock();
  core::Vorna& state = core->state_while_held(hold);
  OperationResult result = co_await dispatch_core_operation(registries, state, above, name, args);
  shell.publish_tray_state(snapshot(state, above), false);
  const bool isolated = state.isolated;
  hold.release();
  if (!result || isolated) co_return result;
  if (json::object* startup = startup_of(result)) {
    if (auto registered = shell.launch_at_login_registered(); registered) {
      (*startup)["enabled"] = *registered;
      (*startup)["executableWillLaunchAtLogin"] = *registered;
    } else {
      (*startup)["enabled"] = false;
      (*startup)["warning"] = registered.error();
    }
  }
  co_return result;
}

// setStartupEnabled: the saved choice, then the registration itself while the core
// lock is still held; a registration that fails is a warning, never a failure.
net::Awaitable<OperationResult> startup_with_registration(const Registries& registries, Shell& shell,
                                                          const core::CoreHandle& core, core::Subsystems& above,
                                                          const std::string& name, const json::array& args) {
  core::CoreLock::Hold hold = co_await core->lock();
  core::Vorna& state = core->state_while_held(hold);
  OperationResult result = co_await dispatch_core_operation(registries, state, above, name, args);
  if (!result) co_return result;
  const bool wanted = state.settings.startup_enabled;
  auto registration = shell.set_launch_at_login(wanted);
  auto registered = shell.launch_at_login_registered();
  if (json::object* startup = startup_of(result)) {
    (*startup)["enabled"] = registered ? *registered : false;
    if (!registration) (*startup)["warning"] = std::string(msg::kLoginItemFailed) + registration.error();
  }
  shell.emit_event("vorna-state", *result);
  co_return result;
}

// The verification guard: "--smoke" for every verification name, a value of
// "--vorna-root" besides for those that read or write the isolated data folder,
// and the provider-switch run's own switch for the client exchange.
bool verification_allowed(std::string_view name, const VerificationSwitches& switches) {
  if (!switches.smoke) return false;
  const bool needs_root = name == "smokeTrayWindow" || name == "smokeTrayReport" || name == "smokeResources" ||
                          name == "smokeSetupContext" || name == "smokeClientRequest";
  if (needs_root && !switches.root) return false;
  if (name == "smokeClientRequest" && !switches.provider_switch) return false;
  return true;
}

}  // namespace

net::Awaitable<OperationResult> vorna_rpc(const Registries& registries, Shell& shell, std::string caller,
                                          core::CoreHandle core, core::Subsystems& above, std::string name,
                                          json::array args) {
  if (caller != kMainWindowLabel) co_return fail(msg::kOnlyFromMainWindow);
  auto ticket = begin_operation(name);
  if (!ticket) co_return fail(ticket.error());
  if (!shell.main_window_exists()) co_return fail(msg::kMainWindowMissing);

  if (has_launch_at_login_step(name)) {
    if (name == "setStartupEnabled") co_return co_await startup_with_registration(registries, shell, core, above, name, args);
    co_return co_await state_with_registration(registries, shell, core, above, name, args);
  }
  const WindowRegistry::Entry* entry = registries.window.find(name);
  // Outside a verification run the verification names do not exist: the core path
  // answers them as names nothing handles (as it does while their arms are missing).
  const bool verification = entry != nullptr && entry->marks == WindowHandling::kVerification;
  if (verification && entry->arm && !verification_allowed(name, registries.verification)) {
    if (name == "smokeTrayAction") co_return fail(msg::kIsolatedVerificationOnly);
    co_return co_await core_path(registries, shell, core, above, name, args);
  }
  const bool own = entry != nullptr && (!verification || entry->arm);
  if (!own) co_return co_await core_path(registries, shell, core, above, name, args);
  if (!entry->arm) {
    const char* text = entry->marks == WindowHandling::kWindow ? msg::kNeedsDesktopWindow
                                                               : core::msg::kOperationNotAvailable;
    co_return fail(std::string(text) + name);
  }
  const json::value first = args.empty() ? json::value(nullptr) : args.front();
  OwnCall call{core, above, name, args, first, &shell};
  co_return co_await entry->arm(call);
}

}  // namespace qv::operations
