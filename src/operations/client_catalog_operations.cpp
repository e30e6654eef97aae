/*
 * Finds installed coding clients and keeps the list of those whose models are managed, together
 * with their chosen folders. The list, its version and the folders live in the kept settings and
 * are changed and rolled back as one group. A change checks the catalogue row, then the folder,
 * then the installation, and writes the settings last. Removing a client whose route is on first
 * switches that route off through the dispatcher. Searches of the machine and other slow steps run
 * on the blocking pool, and the window's detection gives up the core lock before it searches.
 */
#include "operations/client_catalog_operations.hpp"

#include <algorithm>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "clients/client_catalog.hpp"
#include "clients/client_locations.hpp"
#include "clients/client_targets.hpp"
#include "clients/copilot_direct.hpp"
#include "clients/installation_detection.hpp"
#include "clients/messages.hpp"
#include "clients/wiring_evidence.hpp"
#include "core/client_routes.hpp"
#include "core/io_error.hpp"
#include "core/json_access.hpp"
#include "core/running_gateway.hpp"
#include "core/settings.hpp"
#include "net/blocking_pool.hpp"
#include "operations/core_dispatcher.hpp"
#include "operations/messages.hpp"
#include "platform/process_table.hpp"
#include "platform/text.hpp"

namespace qv::operations {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using Done = std::expected<void, std::string>;

// These three keys sit in the settings' kept object; put_back handles them together, so a key
// added to this group needs a place in KeptKeys as well.
constexpr std::string_view kModelClientsKey = "modelClients";
constexpr std::string_view kModelClientsVersionKey = "modelClientsVersion";
constexpr std::string_view kLocationsKey = "clientInstallationLocations";
constexpr std::int64_t kModelClientsVersion = 2;

OperationResult fail(std::string text) { return std::unexpected(std::move(text)); }

json::value list_value(const std::vector<std::string>& list) {
  json::array out;
  for (const std::string& id : list) out.emplace_back(id);
  return out;
}

// The core registry's form of detection: it reads the core directly and searches in the same
// blocking call, unlike detect_without_lock, which works on a copy.
OperationResult detect_under_lock(CoreCall& call, bool line_mode) {
  const clients::ClientEnvironment env = clients::ClientEnvironment::from_process();
  auto detected = clients::detect_client_installations(clients::client_detection_inputs(call.core, env, line_mode), env);
  if (!detected) return fail(detected.error());
  return json::value(std::move(*detected));
}

struct DetectionStart {
  clients::ClientEnvironment env;
  clients::ClientDetectionInputs inputs;
};

// The main window's detection: what it needs is copied under the core lock, the
// search of the machine runs without it so that other operations go on meanwhile.
net::Awaitable<OperationResult> detect_without_lock(OwnCall& call, bool line_mode) {
  DetectionStart start;
  {
    // The hold lasts to the end of this block. The copying is awaited inside it because the state
    // pointer may be used just as long as the lock is held.
    core::CoreLock::Hold hold = co_await call.core->lock();
    const core::Vorna* state = &call.core->state_while_held(hold);
    auto copying = net::await_blocking<DetectionStart>([state, line_mode] {
      DetectionStart copied{clients::ClientEnvironment::from_process(), {}};
      copied.inputs = clients::client_detection_inputs(*state, copied.env, line_mode);
      return copied;
    });
    start = co_await std::move(copying);
  }
  // Shared ownership keeps the copied inputs alive for as long as the blocking work refers to
  // them, independent of this coroutine's locals.
  auto shared = std::make_shared<const DetectionStart>(std::move(start));
  auto searching = net::await_blocking<OperationResult>([shared]() -> OperationResult {
    auto detected = clients::detect_client_installations(shared->inputs, shared->env);
    if (!detected) return fail(detected.error());
    return json::value(std::move(*detected));
  });
  co_return co_await std::move(searching);
}

OperationResult get_model_clients(CoreCall& call) { return list_value(core::model_clients(call.core.settings.kept)); }

std::string text_member(const json::value& value, std::string_view key) {
  return std::string(core::as_string(core::member(value, key)).value_or(""));
}

OperationResult inspect_installation(CoreCall& call) {
  auto canonical = clients::inspect_client_installation(call.core, text_member(call.first, "client"),
                                                        text_member(call.first, "location"));
  if (!canonical) return fail(canonical.error());
  json::object answer;
  // The answer carries the path the inspection returned instead of the text the page sent; the two
  // flags can be fixed because a failed inspection has already returned.
  answer["location"] = canonical->string();
  answer["installed"] = true;
  answer["modelManagement"] = true;
  return json::value(std::move(answer));
}

// The client's route in clientRoutes, when it is an object.
const json::object* client_route(const core::Vorna& core, std::string_view id) {
  return core::as_object(core::member(core.settings.kept.if_contains("clientRoutes"), id));
}

bool route_switched_on(const json::object& route) {
  // Just an explicit false switches a route off: a missing "enabled" or one that is no boolean
  // counts as on, the same reading toggle_client uses.
  const json::value* enabled = route.if_contains("enabled");
  return !(enabled != nullptr && enabled->is_bool() && !enabled->get_bool());
}

// A client the gateway takes over, or whose takeover is still recorded, keeps the
// folder it was taken over from until tracing stops for it.
bool client_in_use(const core::Vorna& core, std::string_view id, bool gateway_running, bool line_mode) {
  std::error_code error;
  // An error while looking for the evidence file reads as "not there", and the checks below then
  // decide.
  if (fs::exists(clients::wiring_evidence_path(core.data_root, id), error)) return true;
  if (gateway_running && core::client_enabled(core, id) && clients::infer_client_enabled(core, id, line_mode)) {
    return true;
  }
  // A route that is on and names a provider holds the folder even while the gateway is stopped; an
  // empty providerId does not.
  const json::object* route = client_route(core, id);
  if (route == nullptr || !route_switched_on(*route)) return false;
  auto provider = core::as_string(route->if_contains("providerId"));
  return provider.has_value() && !provider->empty();
}

// Whether the machine holds the client in a version whose models the program manages.
Done check_installed(const core::Vorna& core, std::string_view given, std::string_view id, bool clearing,
                     bool line_mode) {
  const clients::ClientEnvironment env = clients::ClientEnvironment::from_process();
  // Erasing the chosen folder touches this local context alone. The recorded folder stays in the
  // settings until change_model_clients removes it, after this check has passed.
  clients::InstallationContext context = clients::installation_context(core, env, line_mode);
  // A folder being let go of no longer speaks for the client.
  if (clearing) context.chosen_locations.erase(std::string(id));
  if (!clients::detect_client_installation(context, given)) return std::unexpected(std::string(msg::kClientNotInstalled));
  if (!clients::client_supports_model_management(context, given)) {
    return std::unexpected(std::string(msg::kClientVersionUnsupported));
  }
  return {};
}

// What the second argument of addModelClient asks for: a string sets the folder, null clears it,
// and an absent argument or another kind leaves the record alone.
enum class FolderChange { kNone, kSet, kClear };

// The values from before a change. An empty optional means the key was absent, which differs from
// a key that held null.
struct KeptKeys {
  std::optional<json::value> model_clients;
  std::optional<json::value> version;
  std::optional<json::value> locations;
};

std::optional<json::value> kept_copy(const json::object& kept, std::string_view key) {
  const json::value* value = kept.if_contains(key);
  return value == nullptr ? std::nullopt : std::optional<json::value>(*value);
}

// Erases a key that was absent before, so a rolled back change does not leave a new empty entry
// behind.
void put_back(json::object& kept, std::string_view key, const std::optional<json::value>& before) {
  if (before) {
    kept[key] = *before;
  } else {
    kept.erase(key);
  }
}

void put_back(json::object& kept, const KeptKeys& before) {
  put_back(kept, kModelClientsKey, before.model_clients);
  put_back(kept, kModelClientsVersionKey, before.version);
  put_back(kept, kLocationsKey, before.locations);
}

// Blocking work of an arm that must keep the core lock while it waits: the
// awaitable is made in a statement of its own (g++ 12 destroys the temporaries of
// a co_await expression twice).
template <typename T, typename Work>
net::Awaitable<T> on_pool(Work work) {
  auto waiting = net::await_blocking<T>(std::function<T()>(std::move(work)));
  co_return co_await std::move(waiting);
}

net::Awaitable<OperationResult> change_model_clients(const Registries& registries, bool line_mode, bool adding,
                                                     CoreCall& call) {
  core::Vorna& core = call.core;
  if (!call.first.is_string()) co_return fail(msg::kInvalidClient);
  const std::string given(call.first.get_string());
  auto catalogue = clients::client_catalog();
  if (!catalogue) co_return fail(catalogue.error());
  // The row points into the catalogue, so the catalogue has to live until modelManagement is read
  // from the row further down.
  const json::object* row = clients::find_catalog_row(*catalogue, given);
  if (row == nullptr) co_return fail(msg::kUnknownClient);
  const std::string id = core::normalize_client_id(given);

  FolderChange change = FolderChange::kNone;
  fs::path new_folder;
  // Removing a client ignores a second argument, so its recorded folder survives the removal and
  // is there if the client is added again.
  if (adding && call.args.size() > 1) {
    const json::value& second = call.args[1];
    if (second.is_null()) {
      change = FolderChange::kClear;
    } else if (second.is_string()) {
      const std::string folder(second.get_string());
      // The work refers to locals of this coroutine, which is sound because it is awaited before
      // the block that owns them ends.
      auto inspecting = on_pool<std::expected<fs::path, std::string>>(
          [&core, &given, &folder] { return clients::inspect_client_installation(core, given, folder); });
      auto inspected = co_await std::move(inspecting);
      if (!inspected) co_return fail(inspected.error());
      new_folder = std::move(*inspected);
      change = FolderChange::kSet;
    }
  }

  // Comes before any change to the settings: a client in use has files in the old folder that must
  // be restored from there before the record may move.
  if (change != FolderChange::kNone) {
    const bool gateway_running = core::gateway_running(core);
    auto checking = on_pool<bool>(
        [&core, &id, gateway_running, line_mode] { return client_in_use(core, id, gateway_running, line_mode); });
    const bool in_use = co_await std::move(checking);
    if (in_use) co_return fail(msg::kStopTracingBeforeMoving);
    // The direct Copilot configuration is undone while the settings still name the old folder;
    // after the new folder is recorded the old files could no longer be found through them.
    if (id == "vscode") {
      auto restoring = on_pool<Done>(
          [&core] { return clients::restore_copilot_direct(core, clients::ClientEnvironment::from_process()); });
      Done restored = co_await std::move(restoring);
      if (!restored) co_return fail(restored.error());
    }
  }

  std::vector<std::string> list = core::model_clients(core.settings.kept);
  const bool listed = std::ranges::find(list, id) != list.end();
  // A client already on the list skips the installation check, so adding it again can be used just
  // to change its folder.
  if (adding && !listed) {
    if (!core::is_true(row->if_contains("modelManagement"))) co_return fail(clients::msg::kModelManagementUnsupported);
    // A folder being set was inspected above, so detection is needed just for a cleared or
    // unchanged folder.
    if (change != FolderChange::kSet) {
      const bool clearing = change == FolderChange::kClear;
      auto detecting = on_pool<Done>(
          [&core, &given, &id, clearing, line_mode] { return check_installed(core, given, id, clearing, line_mode); });
      Done installed = co_await std::move(detecting);
      if (!installed) co_return fail(installed.error());
    }
    list.push_back(id);
  }
  if (!adding) {
    const json::object* route = client_route(core, id);
    // A route that is still on would keep the client working through the program after it left the
    // list, so it is switched off first; if that fails, the client stays listed.
    if (core::is_valid_client_id(id) && route != nullptr && route_switched_on(*route)) {
      // Through the dispatcher by name, with its guards, as the page would switch it off.
      const json::array toggle_args{json::value(id)};
      auto switching = dispatch_core_operation(registries, core, call.above, "toggleClient", toggle_args);
      OperationResult switched = co_await std::move(switching);
      if (!switched) co_return switched;
      // Read again because the dispatched operation works on the same settings and the copy from
      // before it may be out of date.
      list = core::model_clients(core.settings.kept);
    }
    std::erase(list, id);
  }

  json::object& kept = core.settings.kept;
  // Taken after the toggle, so a failed save puts back these three keys and leaves the route
  // switched off.
  const KeptKeys before{kept_copy(kept, kModelClientsKey), kept_copy(kept, kModelClientsVersionKey),
                        kept_copy(kept, kLocationsKey)};
  kept[kModelClientsKey] = list_value(list);
  kept[kModelClientsVersionKey] = kModelClientsVersion;
  if (change != FolderChange::kNone) {
    json::value* locations = kept.if_contains(kLocationsKey);
    // A folder record of an unexpected kind is not overwritten. The list and version were already
    // changed in memory, so they are put back before the refusal; a missing or null record simply
    // becomes a new object.
    if (locations != nullptr && !locations->is_null() && !locations->is_object()) {
      put_back(kept, before);
      co_return fail(msg::kInstallationRecordChanged);
    }
    if (locations == nullptr || locations->is_null()) locations = &(kept[kLocationsKey] = json::object());
    if (change == FolderChange::kSet) {
      locations->get_object()[id] = new_folder.string();
    } else {
      locations->get_object().erase(id);
    }
  }
  auto saving = on_pool<Done>([&core] { return core::save_settings(core); });
  Done saved = co_await std::move(saving);
  if (!saved) {
    put_back(kept, before);
    co_return fail(saved.error());
  }
  co_return list_value(list);
}

OperationResult is_chatgpt_running(CoreCall& call) {
  // An isolated run never looks at the machine's other programs.
  if (call.core.isolated) return json::value(false);
  auto names = platform::running_program_names();
  if (!names) return fail(core::io_error_text(names.error()));
  return json::value(std::ranges::any_of(*names, is_chatgpt_program_name));
}

}  // namespace

// The whole name must match apart from ASCII case: "ChatGPT" matches, "codex-helper" does not.
bool is_chatgpt_program_name(std::string_view name) {
  return platform::iequals_ascii(name, "codex") || platform::iequals_ascii(name, "chatgpt");
}

void add_client_catalog_arms(Registries& registries, bool line_mode) {
  // Detection is registered twice under one name: the core registry gets the form that works
  // within a core call, the window registry the one that takes the lock itself.
  registries.core.add_arm("detectClientInstallations",
                          blocking_arm([line_mode](CoreCall& call) { return detect_under_lock(call, line_mode); }));
  registries.window.add_arm("detectClientInstallations",
                            [line_mode](OwnCall& call) { return detect_without_lock(call, line_mode); });
  registries.core.add_arm("getModelClients", blocking_arm(get_model_clients));
  registries.core.add_arm("inspectClientInstallation", blocking_arm(inspect_installation));
  // The arms keep this pointer and use it at each later call, which is why the registries have to
  // stay in place.
  const Registries* shared = &registries;
  registries.core.add_arm("addModelClient", [shared, line_mode](CoreCall& call) {
    return change_model_clients(*shared, line_mode, true, call);
  });
  registries.core.add_arm("removeModelClient", [shared, line_mode](CoreCall& call) {
    return change_model_clients(*shared, line_mode, false, call);
  });
  registries.core.add_arm("isChatGptRunning", blocking_arm(is_chatgpt_running));
}

}  // namespace qv::operations
