/*
 * Connects clients to providers, switches their routes, and repairs client files that changed
 * while the gateway had them. Codex and Claude Code follow the selected provider, other clients an
 * entry in clientRoutes; both live in the core settings. Operations mostly check the request, copy
 * the settings, change and save them, and then write the client's own files. A failed save puts
 * the settings back, and for routes a failed takeover does so too. Repairs and the compatible
 * service update build a request and hand it to the dispatcher, so that the named operation does
 * the actual change.
 */
#include "operations/client_route_operations.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "clients/claude_desktop_profile.hpp"
#include "clients/claude_direct.hpp"
#include "clients/client_locations.hpp"
#include "clients/client_model.hpp"
#include "clients/client_route_lookup.hpp"
#include "clients/codex_config.hpp"
#include "clients/codex_direct.hpp"
#include "clients/codex_inspection.hpp"
#include "clients/copilot_direct.hpp"
#include "clients/claude_env.hpp"
#include "clients/recovery_evidence.hpp"
#include "clients/recovery_ledger.hpp"
#include "clients/takeover.hpp"
#include "clients/wiring_state.hpp"
#include "core/client_routes.hpp"
#include "core/codex_config.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/toml_helpers.hpp"
#include "core/json_access.hpp"
#include "core/settings.hpp"
#include "core/state_snapshot.hpp"
#include "net/blocking_pool.hpp"
#include "net/run_to_end.hpp"
#include "operations/connection_operations.hpp"
#include "operations/core_dispatcher.hpp"
#include "operations/gateway_procedure.hpp"
#include "operations/messages.hpp"

namespace qv::operations {
namespace json = boost::json;

namespace {

using Done = std::expected<void, std::string>;

OperationResult fail(std::string text) { return std::unexpected(std::move(text)); }

// Gives null when the subsystems are of another type than ProgramRun, so callers must test the
// result.
ProgramRun* program_run(core::Subsystems& above) { return dynamic_cast<ProgramRun*>(&above); }

std::optional<std::uint16_t> running_port(const core::Vorna& core) { return core::running_gateway_port(core); }

bool line_mode(core::Subsystems& above) {
  ProgramRun* run = program_run(above);
  return run && run->line_mode();
}

const core::Provider* find_connection(const core::Vorna& core, std::string_view id) {
  // The pointer leads into the settings' connections and ends its life when that vector or the
  // settings as a whole are replaced.
  for (const core::Provider& connection : core.settings.connections) {
    if (connection.id == id) return &connection;
  }
  return nullptr;
}

// The object under `key`, created (over a value of any other kind) when it is not one.
json::object& object_member(json::object& parent, std::string_view key) {
  // Indexing adds a null member for a missing key, which the next line turns into an object. The
  // returned reference holds until a later insertion makes the parent move its members.
  json::value& slot = parent[key];
  if (!slot.is_object()) slot = json::object();
  return slot.get_object();
}

json::object& selected_object(core::Settings& settings) {
  if (!settings.selected.is_object()) settings.selected = json::object();
  return settings.selected.get_object();
}

const json::value& selected_of(const core::Vorna& core, std::string_view client) {
  return core::value_or_null(core::member(core.settings.selected, client));
}

// Saves the settings; a failed save leaves them in memory as the file still has them.
Done save_or_put_back(core::Vorna& core, const core::Settings& previous) {
  auto saved = core::save_settings(core);
  if (!saved) core.settings = previous;
  return saved;
}

OperationResult state_snapshot(CoreCall& call) {
  return json::value(core::build_state_snapshot(call.core, call.above.snapshot_inputs()));
}

// These two are set up through the selected provider and must not be given to the operations that
// store clientRoutes; toggle_client reaches them by other names.
bool is_own_client(std::string_view client) { return client == "codex" || client == "claude"; }

// The qel_vask provider's address and credential as Codex has them now.
struct CodexSessionKeys {
  std::optional<json::value> base_url;
  std::optional<json::value> auth;
  // Compares both members, so a value that appears or disappears counts as a change just as a
  // different value does.
  friend bool operator==(const CodexSessionKeys&, const CodexSessionKeys&) = default;
};

std::expected<CodexSessionKeys, std::string> codex_session_keys(const core::Vorna& core) {
  // Loads the configuration anew at each call; the caller relies on this to see the state before
  // and after it writes.
  auto document = core::load_codex_config(core);
  if (!document) return std::unexpected(document.error());
  return CodexSessionKeys{clients::codex_value_json(*document, "qel_vask", "base_url"),
                          clients::codex_value_json(*document, "qel_vask", "auth")};
}

}  // namespace

OperationResult switch_client_provider(CoreCall& call, const json::value& request) {
  core::Vorna& core = call.core;
  const std::string client = core::json_str(request, "client");
  if (!is_own_client(client)) return fail(msg::kInvalidClient);
  // Refused before anything is touched, because the steps below rewrite the client's own
  // configuration, which a running gateway may have taken over.
  if (core::gateway_running(call.core)) return fail(msg::kStopTraceBeforeSwitch);

  const core::Settings previous = core.settings;
  const json::value provider_id = core::value_or_null(core::member(request, "providerId"));
  if (!provider_id.is_null()) {
    if (!provider_id.is_string() || find_connection(core, provider_id.get_string()) == nullptr) {
      return fail(msg::kConnectionMissing);
    }
    // Remembered just for a real connection. Choosing null, the official service, leaves the last
    // remembered id in place.
    object_member(core.settings.kept, "rememberedProviderIds")[client] = provider_id;
  }
  // Null is stored as "official" under a key such as "codexPreferredMode".
  // repair_client_provider_switch reads it to tell a deliberate official choice from a selection
  // that is merely missing.
  core.settings.kept[client + "PreferredMode"] = provider_id.is_null() ? "official" : "compatible";
  selected_object(core.settings)[client] = provider_id;
  if (auto saved = save_or_put_back(core, previous); !saved) return fail(saved.error());

  // From here on the choice is saved: a failure in the folder check or in writing the client's
  // files is reported without taking the selection back.
  if (selected_of(core, client).is_string()) {
    if (auto folder = clients::validate_client_config_dir(core, client); !folder) return fail(folder.error());
  }
  std::optional<CodexSessionKeys> keys_before;
  if (client == "codex") {
    // The binding is an awaitable, and this function is no coroutine, so it is run to its end
    // right here.
    if (auto bound = net::run_to_end(clients::codex_native_auth_binding(core)); !bound) return fail(bound.error());
    auto keys = codex_session_keys(core);
    if (!keys) return fail(keys.error());
    // Has to be read before the direct configuration is written, or the comparison at the end
    // would find no difference.
    keys_before = std::move(*keys);
  }

  const bool takeover = core::is_true(core::member(request, "takeOverExternalConfig"));
  const bool running = core::gateway_running(call.core);
  if (client == "codex") {
    auto direct = clients::apply_codex_direct_config(core, clients::CodexDirectRun{takeover, program_args(call.above)});
    if (!direct) return fail(direct.error());
  } else {
    if (auto direct = clients::apply_claude_direct_config(core, takeover); !direct) return fail(direct.error());
    // Claude Desktop is refreshed after Claude Code's own configuration succeeded; without a
    // running port it is given 0.
    auto desktop = clients::refresh_claude_desktop_sync(core, running, running_port(call.core).value_or(0));
    if (!desktop) return fail(desktop.error());
  }

  json::object view = connection_view(core);
  const json::value* warning = view.if_contains("warning");
  const std::optional<core::Provider> route = core::find_client_route(core, client);
  // A warning already in the view takes precedence, and traceRequired is then not set by this
  // branch either.
  if ((warning == nullptr || warning->is_null()) && route && !running &&
      clients::route_requires_gateway(core, *route, client)) {
    view["warning"] = client == "codex" && clients::preserve_official_login(core) ? msg::kSelectionNeedsTraceOfficialLogin
                                                                                   : msg::kSelectionNeedsTrace;
    view["traceRequired"] = true;
  }
  if (keys_before) {
    auto keys_after = codex_session_keys(core);
    if (!keys_after) return fail(keys_after.error());
    // A changed credential counts just while tracing is not wanted, a changed address in either
    // case. With traceDesiredEnabled true, the same base_url and a new auth, no restart is asked
    // for.
    const bool trace_desired = core::is_true(core.settings.kept.if_contains("traceDesiredEnabled"));
    const bool address_moved = keys_after->base_url != keys_before->base_url;
    const bool credential_moved = !trace_desired && keys_after->auth != keys_before->auth;
    // The hint to restart gives way when tracing is still required, since that has to be done
    // first for the selection to work.
    if (!core::is_true(view.if_contains("traceRequired")) && (address_moved || credential_moved)) {
      view["warning"] = msg::kRestartCodexForOldSessions;
    }
  }
  return json::value(std::move(view));
}

namespace {

OperationResult set_model_service(CoreCall& call) {
  const std::string client = core::json_str(call.first, "client");
  if (!is_own_client(client)) return fail(msg::kInvalidClient);
  // Null stands for the official service, so "enabled" missing or not true switches back to it.
  // Enabling reuses the stored selection: null is refused, while an empty string goes on as null.
  json::value provider_id = nullptr;
  if (core::is_true(core::member(call.first, "enabled"))) {
    const json::value& selected = selected_of(call.core, client);
    if (!selected.is_string()) return fail(msg::kSaveAndSelectConnection);
    if (!selected.get_string().empty()) provider_id = selected;
  }
  return switch_client_provider(call, json::object{{"client", client}, {"providerId", provider_id}});
}

// Puts the settings from before a route change back and the client's takeover
// with the old route; when that fails too, the client needs the user's repair.
OperationResult roll_back_route(CoreCall& call, const core::Settings& previous, std::string_view client,
                                bool resync_copilot, std::string failure) {
  core::Vorna& core = call.core;
  // The memory goes back first, because both the save and the renewed takeover read the old route
  // from the settings.
  core.settings = previous;
  Done restored = core::save_settings(core);
  const clients::ClientEnvironment env = clients::ClientEnvironment::from_process();
  const clients::TakeoverSource source{core, env, line_mode(call.above)};
  if (restored) {
    // The client's files are rewritten just when the old settings reached the disk; with a running
    // gateway the old route is taken over again on its port.
    if (auto port = running_port(call.core)) {
      restored = clients::take_over_client(source, *port, client);
    } else if (resync_copilot && client == "vscode") {
      restored = clients::sync_copilot_direct_routes(source, false, true);
    }
  }
  // The second failure is kept for the repair notice, while the caller gets the first one, which
  // explains why the change did not go through.
  if (!restored) core.pending_client_repair = restored.error();
  return fail(std::move(failure));
}

void refresh_routes(CoreCall& call) {
  if (call.core.running_gateway) call.core.running_gateway->refresh_routes(call.core);
}

OperationResult get_client_route(CoreCall& call) {
  if (!call.first.is_string()) return fail(msg::kInvalidClient);
  const clients::ClientEnvironment env = clients::ClientEnvironment::from_process();
  auto state = clients::client_wiring_state(call.core, call.first.get_string(), running_port(call.core), env);
  if (!state) return fail(state.error());
  return json::value(std::move(*state));
}

OperationResult set_client_route(CoreCall& call) {
  core::Vorna& core = call.core;
  const json::value& request = call.first;
  const std::string client = core::json_str(request, "client");
  const std::optional<std::uint16_t> port = running_port(call.core);
  const clients::ClientEnvironment env = clients::ClientEnvironment::from_process();
  auto state = clients::client_wiring_state(core, client, port, env);
  if (!state) return fail(state.error());
  // The digest ties the request to the configuration the page was showing; a client file edited
  // since then gives another digest. A digest missing on one side counts as null.
  if (core::value_or_null(state->if_contains("configDigest")) != core::value_or_null(core::member(request, "configDigest"))) {
    return fail(msg::kClientConfigChanged);
  }
  if (core::is_true(state->if_contains("requiresTakeover")) && !core::is_true(core::member(request, "takeoverConfirmed"))) {
    return fail(msg::kConfirmClientTakeover);
  }
  const std::string provider_id = core::json_str(request, "providerId");
  if (find_connection(core, provider_id) == nullptr) return fail(msg::kModelServiceMissing);
  const std::string model = core::json_str(request, "model");
  // The last check of the request itself; up to here nothing was changed, so these refusals need
  // no roll-back.
  if (auto valid = clients::validate_client_model(client, model); !valid) return fail(valid.error());

  // Copied before the undo steps, which work on the same core, so that a roll-back returns to the
  // state before the whole operation.
  const core::Settings previous = core.settings;
  // The client's earlier takeover is undone before the new route is written, so the state read
  // next describes the client's own configuration and not the program's changes in it.
  if (auto undone = clients::apply_recovery_evidence(core, env, client); !undone) return fail(undone.error());
  if (client == "vscode") {
    if (auto undone = clients::restore_copilot_direct(core, env); !undone) return fail(undone.error());
  }
  // Read a second time because the undo may have changed the files: the accepted digest has to
  // come from this state, whereas "enabled" still comes from the first one.
  auto accepted = clients::client_wiring_state(core, client, port, env);
  if (!accepted) return fail(accepted.error());
  json::object route;
  route["providerId"] = provider_id;
  route["model"] = model;
  // A route that was switched off stays off when its provider or model changes; a client without a
  // boolean state starts switched on.
  route["enabled"] = core::value_or_null(state->if_contains("enabled")).is_bool()
                         ? state->at("enabled").get_bool()
                         : true;
  route["acceptedDigest"] = core::value_or_null(accepted->if_contains("configDigest"));
  object_member(core.settings.kept, "clientRoutes")[client] = std::move(route);

  const clients::TakeoverSource source{core, env, line_mode(call.above)};
  Done applied = core::save_settings(core);
  if (applied) {
    // With a port the client is pointed at the gateway. Without one, just "vscode" has a direct
    // configuration to write, and for the others the saved route is enough.
    if (port) {
      applied = clients::take_over_client(source, *port, client);
    } else if (client == "vscode") {
      applied = clients::sync_copilot_direct_routes(source, false, false);
    }
  }
  if (!applied) return roll_back_route(call, previous, client, true, applied.error());
  // Follows the takeover, so the running gateway does not serve a route that might still be rolled
  // back.
  refresh_routes(call);
  auto fresh = clients::client_wiring_state(core, client, port, env);
  if (!fresh) return fail(fresh.error());
  return json::value(std::move(*fresh));
}

// Codex and Claude Code take part or not. The running gateway is stopped even with
// replies in progress (the user switched the client itself off or on, so its open
// streams end), and started again with the new choice.
OperationResult toggle_own_client(CoreCall& call, std::string_view client) {
  core::Vorna& core = call.core;
  const bool was_running = core::gateway_running(call.core);
  if (was_running) {
    if (auto stopped = call.above.stop_gateway(core, true); !stopped) return fail(stopped.error());
  }
  const core::Settings previous = core.settings;
  if (!core.settings.client_enabled.is_object()) core.settings.client_enabled = json::object();
  // Flips the effective value as client_enabled reports it, so a client without an entry of its
  // own changes on the first toggle as well.
  core.settings.client_enabled.get_object()[client] = !core::client_enabled(core, client);
  if (auto saved = save_or_put_back(core, previous); !saved) {
    // Nothing changed after all: the gateway runs again as it did.
    if (was_running) (void)call.above.start_gateway(core);
    return fail(saved.error());
  }
  // Restarted just if it ran before. An error here leaves the new choice saved and the gateway
  // stopped.
  if (was_running) {
    if (auto started = call.above.start_gateway(core); !started) return fail(started.error());
  }
  return state_snapshot(call);
}

OperationResult toggle_client(CoreCall& call) {
  if (!call.first.is_string()) return fail(msg::kInvalidClient);
  const std::string client(call.first.get_string());
  // The page's names for the two own clients differ from the settings' keys: "codex-cli" toggles
  // "codex" and "claude-cli" toggles "claude".
  if (client == "codex-cli") return toggle_own_client(call, "codex");
  if (client == "claude-cli") return toggle_own_client(call, "claude");
  if (!core::is_valid_client_id(client)) return fail(msg::kInvalidClient);

  core::Vorna& core = call.core;
  const core::Settings previous = core.settings;
  const json::value* stored = core::member(core::value_or_null(core.settings.kept.if_contains("clientRoutes")), client);
  // Toggling does not create a route; a client has to be set up through set_client_route first.
  if (stored == nullptr || !stored->is_object()) return fail(msg::kClientNotConfigured);
  const json::value* enabled = stored->get_object().if_contains("enabled");
  // Turns on just from an explicit false. A route without "enabled" counts as on, so its first
  // toggle switches it off.
  const bool switch_on = enabled != nullptr && enabled->is_bool() && !enabled->get_bool();

  const clients::ClientEnvironment env = clients::ClientEnvironment::from_process();
  // Switching off restores the client's files before the route is marked off, and an error stops
  // here with the stored route unchanged.
  if (!switch_on) {
    if (auto undone = clients::apply_recovery_evidence(core, env, client); !undone) return fail(undone.error());
  }
  // Done in both directions: the direct configuration is withdrawn first and, when switching on,
  // written again below or replaced by the gateway's takeover.
  if (client == "vscode") {
    if (auto undone = clients::restore_copilot_direct(core, env); !undone) return fail(undone.error());
  }
  object_member(object_member(core.settings.kept, "clientRoutes"), client)["enabled"] = switch_on;

  const std::optional<std::uint16_t> port = running_port(call.core);
  const clients::TakeoverSource source{core, env, line_mode(call.above)};
  Done applied = core::save_settings(core);
  // Switching off needs nothing more after the save, because the client's files were already
  // restored above.
  if (applied && switch_on) {
    if (port) {
      applied = clients::take_over_client(source, *port, client);
    } else if (client == "vscode") {
      applied = clients::sync_copilot_direct_routes(source, false, true);
    }
  }
  if (!applied) return roll_back_route(call, previous, client, false, applied.error());
  refresh_routes(call);
  return state_snapshot(call);
}

constexpr std::array<std::string_view, 4> kClaudeRoles = {"fable", "opus", "sonnet", "haiku"};

OperationResult update_provider_client_model(CoreCall& call) {
  core::Vorna& core = call.core;
  // Comes before the copy for the roll-back, so neither the edit nor a later put-back starts from
  // settings that fail this check.
  if (auto fresh = core::ensure_settings_unchanged(core); !fresh) return fail(fresh.error());
  const json::value& request = call.first;
  const std::string client = core::json_str(request, "client");
  if (!is_own_client(client)) return fail(msg::kInvalidClient);
  const std::string model = core::json_str(request, "model");
  if (model.empty()) return fail(msg::kChooseModel);

  const core::Settings previous = core.settings;
  const std::string provider_id = core::json_str(request, "providerId");
  // Points into the settings' connections, so it may not be used after the save: a failed one
  // assigns all the settings anew.
  core::Provider* connection = nullptr;
  for (core::Provider& saved : core.settings.connections) {
    if (saved.id == provider_id) connection = &saved;
  }
  if (connection == nullptr) return fail(msg::kServiceMissing);
  if (client == "codex") {
    connection->codex_model = model;
  } else {
    const std::string role = core::json_str(request, "role");
    // Limits the keys written into claude_models to the four roles; another role would be stored
    // without a matching place in kClaudeRoles.
    if (std::find(kClaudeRoles.begin(), kClaudeRoles.end(), role) == kClaudeRoles.end()) {
      return fail(msg::kChooseModelRole);
    }
    if (!connection->claude_models.is_object()) connection->claude_models = json::object();
    connection->claude_models.get_object()[role] = model;
  }
  if (auto saved = save_or_put_back(core, previous); !saved) return fail(saved.error());

  const json::value& selected = selected_of(core, client);
  // The client's files hold the selected connection's models, so a change to another connection is
  // just stored and reaches them when that connection gets selected.
  if (selected.is_string() && selected.get_string() == provider_id) {
    if (client == "codex") {
      auto direct = clients::apply_codex_direct_config(core, clients::CodexDirectRun{false, program_args(call.above)});
      if (!direct) return fail(direct.error());
    } else {
      if (auto direct = clients::apply_claude_direct_config(core, false); !direct) return fail(direct.error());
      const bool running = core::gateway_running(call.core);
      auto desktop = clients::refresh_claude_desktop_sync(core, running, running_port(call.core).value_or(0));
      if (!desktop) return fail(desktop.error());
    }
  }
  return json::value(connection_view(core));
}

OperationResult get_compatible_service_config(CoreCall& call) {
  json::object out;
  // Without a selected Codex connection the page gets the starting values of a custom service,
  // under the same five keys, so it need not tell the two cases apart.
  if (auto connection = core::selected_codex_connection(call.core)) {
    out["displayName"] = connection->display_name;
    out["providerPreset"] = connection->provider_preset;
    out["baseUrl"] = connection->base_url;
    out["bearerToken"] = connection->bearer_token;
    out["codexApiFormat"] = connection->codex_api_format;
  } else {
    out["displayName"] = msg::kDefaultCompatibleName;
    out["providerPreset"] = "custom";
    out["baseUrl"] = "";
    out["bearerToken"] = "";
    out["codexApiFormat"] = "responses";
  }
  return json::value(std::move(out));
}

// The gateway's managed values of Codex's config.toml put back into `current`.
std::expected<std::string, std::string> repaired_codex_text(const core::Vorna& core, std::string_view current_text,
                                                            const clients::TraceClientRecovery& takeover) {
  // Works on the parsed current text and replaces chosen keys, so what the user wrote elsewhere in
  // the file stays. Either text failing to parse ends the repair before anything is written.
  auto current = clients::parse_codex_toml(current_text);
  if (!current) return std::unexpected(current.error());
  auto managed = clients::parse_codex_toml(takeover.codex_managed);
  if (!managed) return std::unexpected(managed.error());
  // Copies one key from the managed document, from the top level when no provider is given. An
  // absent key or provider entry is passed on as a null item, not skipped.
  auto copy = [&](std::optional<std::string_view> provider, std::string_view key) -> Done {
    const core::TomlItem* item = nullptr;
    if (provider) {
      const core::TomlItem* entry = clients::codex_provider_entry(*managed, *provider);
      item = entry != nullptr && entry->is_table_like() ? entry->get(key) : nullptr;
    } else {
      item = managed->root().get(key);
    }
    return clients::set_codex_config_value(*current, provider, key, item);
  };
  std::vector<std::string_view> top_keys;
  // Under the official login the model keys are not copied here: the addresses come from the
  // managed text, and the model is taken from the settings further down.
  if (takeover.codex_official) {
    top_keys = {"openai_base_url", "chatgpt_base_url"};
  } else {
    top_keys = {"model", "model_provider", "model_context_window", "model_catalog_json", "web_search"};
    // When the managed text uses the OpenAI provider id, the address sits in the top-level keys
    // instead of a provider table, so these two must be copied along.
    if (clients::codex_value_json(*managed, std::nullopt, "model_provider") == json::value(clients::kOpenaiProviderId)) {
      top_keys.push_back("openai_base_url");
      top_keys.push_back("chatgpt_base_url");
    }
  }
  for (std::string_view key : top_keys) {
    if (auto copied = copy(std::nullopt, key); !copied) return std::unexpected(copied.error());
  }
  if (!takeover.codex_official) {
    for (std::string_view key : clients::kManagedProviderKeys) {
      if (auto copied = copy(clients::kVaskProviderId, key); !copied) return std::unexpected(copied.error());
    }
  } else {
    auto before = clients::parse_codex_toml(takeover.codex_before);
    if (!before) return std::unexpected(before.error());
    // Restores just the provider keys the takeover had changed. If base_url was A before and B
    // when managed, B is copied; if auth was equal in both, the current file's auth is left alone.
    for (std::string_view key : clients::kManagedProviderKeys) {
      if (clients::codex_value_json(*before, clients::kVaskProviderId, key) ==
          clients::codex_value_json(*managed, clients::kVaskProviderId, key)) {
        continue;
      }
      if (auto copied = copy(clients::kVaskProviderId, key); !copied) return std::unexpected(copied.error());
    }
    // The official model may have been chosen after the takeover was recorded, so it comes from
    // the settings. Without one the model in the file stays, and the context window is then left
    // alone too.
    if (auto official = core::as_string(core::member(core.settings.codex_models, "official")); official && !official->empty()) {
      if (auto set = core::set_toml_value(*current, "model", core::TomlValue::string(*official)); !set) {
        return std::unexpected(set.error());
      }
      const json::value* window = core::member(core.settings.codex_models, "officialContextWindow");
      // A window of 0 or one that is no count means none is set, and the file keeps what it has.
      if (auto count = core::as_count(window); count && *count != 0) {
        auto set = core::set_toml_value(*current, "model_context_window",
                                        core::TomlValue::integer(static_cast<std::int64_t>(*count)));
        if (!set) return std::unexpected(set.error());
      }
    }
  }
  return current->print();
}

// Puts the gateway's managed values back into a client file someone changed
// while the gateway had it; true when the file changed.
std::expected<bool, std::string> repair_taken_over_file(CoreCall& call, std::string_view client) {
  const core::RunningGateway* running = call.core.running_gateway.get();
  // Without a running gateway there is no takeover record to compare with, which is reported as
  // unchanged and not as an error.
  if (running == nullptr) return false;
  auto takeover = clients::read_recovery_record(running->takeover_record());
  if (!takeover) return std::unexpected(takeover.error());
  // Also protects the access to takeover->claude further down, which has a value just when Claude
  // Code was taken over.
  const bool taken = client == "codex" ? takeover->codex_managed_flag : takeover->claude.has_value();
  if (!taken) return false;
  const std::filesystem::path path =
      client == "codex" ? core::codex_config_path(call.core) : clients::claude_settings_path(call.core);
  auto read = core::read_regular_file(path, core::kCap16MiB);
  if (!read) return std::unexpected(read.error());
  // A file that does not exist is treated as empty text, so the managed values can be built up
  // again from nothing.
  const std::string current = read->value_or(std::string());
  auto repaired = client == "codex" ? repaired_codex_text(call.core, current, *takeover)
                                    : clients::restore_claude_env(current, takeover->claude->second);
  if (!repaired) return std::unexpected(repaired.error());
  // Nothing differs, so neither a backup nor a write is made. The caller uses this false to decide
  // whether the direct configuration needs another attempt.
  if (*repaired == current) return false;
  // The changed text is backed up before it is replaced; if that fails, the file is left as found.
  if (auto kept = clients::write_client_repair_backup(call.core, client, current); !kept) {
    return std::unexpected(kept.error());
  }
  // Hands over the text the repair was computed from along with the new one, so the replacement is
  // tied to that state of the file.
  if (auto written = core::replace_file_guarded(path, current, *repaired); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

// Either the answer, or the request that switchClientProvider is to run with.
struct RepairOutcome {
  // Has meaning just while switch_request is empty; with a request set it holds a placeholder null
  // that the caller does not send.
  OperationResult answer;
  std::optional<json::value> switch_request;
};

RepairOutcome repair_client_provider_switch(CoreCall& call) {
  core::Vorna& core = call.core;
  const std::string client = core::json_str(call.first, "client");
  if (!is_own_client(client)) return {fail(msg::kClientNeedsNoRepair), std::nullopt};
  json::object request = call.first.is_object() ? call.first.get_object() : json::object();
  // A request without a provider repairs towards the user's last choice: null when the preferred
  // mode is "official", otherwise the current selection, which may itself be null.
  if (!request.contains("providerId")) {
    const bool official = core::as_string(core.settings.kept.if_contains(client + "PreferredMode")) == "official";
    request["providerId"] = official ? json::value(nullptr) : selected_of(core, client);
  }
  const json::value provider_id = request["providerId"];
  if (!provider_id.is_null() && (!provider_id.is_string() || find_connection(core, provider_id.get_string()) == nullptr)) {
    return {fail(msg::kRepairConnectionMissing), std::nullopt};
  }
  // The file is mended before deciding about a switch, so a request for another provider starts
  // from the managed state as well.
  auto changed = repair_taken_over_file(call, client);
  if (!changed) return {fail(changed.error()), std::nullopt};
  // With the gateway running and the provider unchanged no switch is needed, and the mended file
  // is already the result.
  if (core::gateway_running(call.core) && provider_id == selected_of(core, client)) {
    // The managed values were in place or the client was not taken over, so the direct
    // configuration is written again, this time with takeover allowed. A missing file is not
    // created for this.
    if (!*changed) {
      const std::filesystem::path path =
          client == "codex" ? core::codex_config_path(core) : clients::claude_settings_path(core);
      std::error_code error;
      if (std::filesystem::exists(path, error)) {
        Done direct = client == "codex" ? clients::apply_codex_direct_config(
                                              core, clients::CodexDirectRun{true, program_args(call.above)})
                                        : clients::apply_claude_direct_config(core, true);
        if (!direct) return {fail(direct.error()), std::nullopt};
      }
    }
    return {json::value(connection_view(core)), std::nullopt};
  }
  // The user asked for the repair, so the following switch may replace configuration the program
  // did not write.
  request["takeOverExternalConfig"] = true;
  return {json::value(), json::value(std::move(request))};
}

// Whether Claude Code still carries what the direct configuration last wrote.
std::expected<json::object, std::string> claude_status(CoreCall& call) {
  core::Vorna& core = call.core;
  auto settings = clients::read_claude_env(core);
  if (!settings) return std::unexpected(settings.error());
  const json::value& env = core::value_or_null(settings->if_contains("env"));
  auto ledger_bytes = core::read_regular_file(core.data_root / clients::kClaudeDirectFile, core::kCap16MiB);
  if (!ledger_bytes) return std::unexpected(ledger_bytes.error());
  // Stays empty when the ledger file is missing, which is the ordinary state before a direct
  // configuration and gives "disabled". A ledger that cannot be parsed is an error instead.
  std::optional<json::value> ledger;
  if (*ledger_bytes) {
    auto parsed = core::parse_json(**ledger_bytes);
    if (!parsed) return std::unexpected(parsed.error());
    ledger = std::move(*parsed);
  }
  std::string status = "disabled";
  if (ledger) {
    status = "active";
    const json::value& managed_env = core::value_or_null(core::at_path(*ledger, {"managed", "env"}));
    // The first managed variable that differs from the ledger decides for "drifted". One absent on
    // both sides compares as null with null and is no difference.
    for (std::string_view name : clients::kManagedClaudeVariables) {
      if (core::value_or_null(core::member(env, name)) != core::value_or_null(core::member(managed_env, name))) {
        status = "drifted";
        break;
      }
    }
  }
  const std::optional<core::Provider> connection = core::find_client_route(core, "claude");
  std::string expected;
  if (connection) {
    // Removes each trailing "/v1", three characters at a time: "host/v1/v1" becomes "host". The
    // page gets the address without the version part; without a connection it stays empty.
    expected = connection->base_url;
    while (expected.ends_with("/v1")) expected.resize(expected.size() - 3);
  }
  const std::string actual(core::as_string(core::member(env, "ANTHROPIC_BASE_URL")).value_or(""));
  json::object out;
  // Tells whether a ledger exists, so it remains true for a drifted configuration; "status"
  // carries that difference.
  out["enabled"] = ledger.has_value();
  out["configPath"] = clients::claude_settings_path(core).string();
  out["status"] = status;
  // The same value goes out under two keys, actualBaseUrl and liveBaseUrl, so a change to one has
  // to be made to both.
  out["actualBaseUrl"] = actual;
  out["liveBaseUrl"] = actual;
  out["expectedBaseUrl"] = expected;
  out["traceManaged"] = core::gateway_running(call.core) && connection.has_value();
  return out;
}

OperationResult get_model_services(CoreCall& call) {
  auto status = claude_status(call);
  if (!status) return fail(status.error());
  json::object out;
  // Says whether a route is found for the client, not whether its files match; for Claude that is
  // what claudeStatus adds.
  out["claude"] = core::find_client_route(call.core, "claude").has_value();
  out["codex"] = core::find_client_route(call.core, "codex").has_value();
  out["claudeStatus"] = std::move(*status);
  return json::value(std::move(out));
}

}  // namespace

// Two of these arms keep a reference to the registries for dispatching later, so the registries
// must outlive the arms' use. The others run as plain blocking work.
void add_client_route_arms(Registries& registries) {
  CoreRegistry& arms = registries.core;
  arms.add_arm("switchClientProvider",
               blocking_arm([](CoreCall& call) { return switch_client_provider(call, call.first); }));
  arms.add_arm("setModelService", blocking_arm(set_model_service));
  arms.add_arm("getClientRoute", blocking_arm(get_client_route));
  arms.add_arm("setClientRoute", blocking_arm(set_client_route));
  arms.add_arm("toggleClient", blocking_arm(toggle_client));
  arms.add_arm("updateProviderClientModel", blocking_arm(update_provider_client_model));
  // The switch goes through the dispatcher again: while the gateway runs it takes
  // the gateway-running procedure's road like any switch from the page.
  arms.add_arm("repairClientProviderSwitch", [&registries](CoreCall& call) -> net::Awaitable<OperationResult> {
    // The file work runs on the blocking pool, and the dispatch happens back in the coroutine,
    // because the blocking function can merely return the request and not await the switch.
    auto work = net::await_blocking<RepairOutcome>([&call] { return repair_client_provider_switch(call); });
    RepairOutcome outcome = co_await std::move(work);
    if (!outcome.switch_request) co_return outcome.answer;
    // A local of the coroutine, so the arguments live until the dispatched switch has finished.
    const json::array args{std::move(*outcome.switch_request)};
    co_return co_await dispatch_core_operation(registries, call.core, call.above, "switchClientProvider", args);
  });
  arms.add_arm("getModelServices", blocking_arm(get_model_services));
  arms.add_arm("getCompatibleServiceConfig", blocking_arm(get_compatible_service_config));
  arms.add_arm("updateCompatibleServiceConfig", [&registries](CoreCall& call) -> net::Awaitable<OperationResult> {
    auto connection = core::selected_codex_connection(call.core);
    if (!connection) co_return fail(msg::kSaveAndSelectConnection);
    // Starts from the whole stored connection and lays the request over it, so fields the page
    // leaves out keep their values: a request with just displayName changes the name alone.
    json::object rendered = core::serialize_provider(*connection);
    if (!call.first.is_object()) co_return fail(msg::kInvalidConnectionSettings);
    for (const auto& [key, value] : call.first.get_object()) rendered[key] = value;
    // Runs after the overlay, so a codexApiFormat in the request also decides "adapter", even if
    // the request carried an adapter of its own.
    if (const json::value* format = call.first.get_object().if_contains("codexApiFormat"); format && format->is_string()) {
      rendered["adapter"] = *format;
    }
    const json::array args{json::value(std::move(rendered))};
    // Saved through the ordinary operation by name, so this shortcut goes through the same
    // handling as a connection saved from the page.
    co_return co_await dispatch_core_operation(registries, call.core, call.above, "saveProvider", args);
  });
}

}  // namespace qv::operations
