/*
 * Answers the page's requests about Codex's configuration: reading its status, changing model and
 * context window, switching login and history options, and repairing a config file that no longer
 * parses. Both update operations change the shared settings in memory, save them and put the old
 * copy back if saving fails; Codex's own configuration is touched only after a successful save. A
 * model change goes to the selected connection, or to the official login's values when none is
 * selected. Model changes and repair refuse while the gateway runs. The functions return an error
 * text at the first failing step, so the order of steps decides what is already done by then.
 */
#include "operations/codex_config_operations.hpp"

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "clients/client_route_lookup.hpp"
#include "clients/codex_config.hpp"
#include "clients/codex_config_status.hpp"
#include "clients/codex_direct.hpp"
#include "clients/codex_inspection.hpp"
#include "core/client_routes.hpp"
#include "core/guarded_file.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "core/running_gateway.hpp"
#include "core/settings.hpp"
#include "core/toml_helpers.hpp"
#include "net/run_to_end.hpp"
#include "operations/backups.hpp"
#include "operations/gateway_procedure.hpp"
#include "operations/messages.hpp"

namespace qv::operations {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using Done = std::expected<void, std::string>;

OperationResult fail(std::string text) { return std::unexpected(std::move(text)); }


Done apply_codex_direct(CoreCall& call) {
  return clients::apply_codex_direct_config(call.core, clients::CodexDirectRun{false, program_args(call.above)});
}

// A context window as the page gives it: null counts as none (0); otherwise a
// whole number of at least 0.
std::expected<std::uint64_t, std::string> context_window(const json::value& given) {
  // Null and 0 both give 0, which the callers take as "no window set"; a negative integer matches
  // no branch and ends in the error.
  if (given.is_null()) return 0;
  if (given.is_uint64()) return given.get_uint64();
  if (given.is_int64() && given.get_int64() >= 0) return static_cast<std::uint64_t>(given.get_int64());
  if (given.is_double()) {
    const double number = given.get_double();
    // JSON may carry a whole number as a double: 128000.0 passes, 128000.5 fails the floor
    // comparison. The bound 1.8e19 lies just below 2^64 (about 1.845e19), so the cast cannot
    // overflow, which would be undefined behaviour.
    if (std::isfinite(number) && number >= 0 && number == std::floor(number) && number < 1.8e19) {
      return static_cast<std::uint64_t>(number);
    }
  }
  return std::unexpected(std::string(msg::kInvalidContextWindow));
}

// The text Codex's connection is selected by, when one is.
std::optional<std::string> selected_codex_id(const core::Vorna& core) {
  // An empty string counts as no selection, so callers then take the official login path.
  auto selected = core::as_string(core::member(core.settings.selected, "codex"));
  if (!selected || selected->empty()) return std::nullopt;
  return std::string(*selected);
}

// Stores model and window in the saved connection with this id, then applies the result to Codex.
// The whole request is checked before anything is assigned, so a bad window leaves the settings
// untouched. A field the request does not give keeps its old value.
Done update_selected_connection(CoreCall& call, const std::string& id) {
  core::Vorna& core = call.core;
  const json::value& request = call.first;
  core::Provider* connection = nullptr;
  for (core::Provider& saved : core.settings.connections) {
    if (saved.id == id) connection = &saved;
  }
  if (connection == nullptr) return std::unexpected(std::string(msg::kConnectionMissing));
  std::optional<std::uint64_t> window;
  if (const json::value* given = core::member(request, "modelContextWindow")) {
    auto checked = context_window(*given);
    if (!checked) return std::unexpected(checked.error());
    window = *checked;
  }

  // The copy is taken before the first assignment through the pointer, so a failed save can
  // restore the full list. Restoring may invalidate that pointer, so it must not be used
  // afterwards.
  const std::vector<core::Provider> previous = core.settings.connections;
  if (auto model = core::as_string(core::member(request, "compatibleModel"))) connection->codex_model = std::string(*model);
  if (window) connection->codex_context_window = *window;
  if (auto saved = core::save_settings(core); !saved) {
    core.settings.connections = previous;
    return saved;
  }
  // This step runs to its end here, and its failure stops the function before the direct
  // configuration is applied; the saved settings then stay as changed.
  if (auto bound = net::run_to_end(clients::codex_native_auth_binding(core)); !bound) return bound;
  return apply_codex_direct(call);
}

// Writes model and window straight into Codex's TOML file and keeps them in the settings too. The
// file is read, parsed and edited in memory first, so an unreadable file or a refused edit ends
// the call before settings or disk change.
Done update_official_login(CoreCall& call) {
  core::Vorna& core = call.core;
  const json::value& request = call.first;
  const fs::path path = core::codex_config_path(core);
  auto read = core::read_regular_file(path, core::kCap16MiB);
  if (!read) return std::unexpected(read.error());
  // A missing file is treated as empty text, so the edit then starts from an empty document.
  const std::string text = read->value_or(std::string());
  auto document = clients::parse_codex_toml(text);
  if (!document) return std::unexpected(document.error());
  std::optional<std::uint64_t> window;
  if (const json::value* given = core::member(request, "modelContextWindow")) {
    auto checked = context_window(*given);
    if (!checked) return std::unexpected(checked.error());
    window = *checked;
  }
  std::optional<std::string> model;
  if (auto given = core::as_string(core::member(request, "officialModel"))) model = std::string(*given);
  // The change is a function because it is used twice: on the document about to be written, and
  // again by the record of own edits at the end. Both must make the same change, so keep it free
  // of side effects.
  const clients::CodexOwnEdit edit = [&](core::TomlDocument& edited) -> Done {
    if (model) {
      if (auto set = core::set_toml_value(edited, "model", core::TomlValue::string(*model)); !set) return set;
    }
    // Window 0 removes the key instead of writing a zero; 200000 writes that number; an absent
    // window leaves the key as it is.
    if (window && *window == 0) {
      edited.remove({"model_context_window"});
    } else if (window) {
      auto set = core::set_toml_value(edited, "model_context_window",
                                      core::TomlValue::integer(static_cast<std::int64_t>(*window)));
      if (!set) return set;
    }
    return {};
  };
  if (auto edited = edit(*document); !edited) return edited;

  // Copied before the value is turned into an object, so a failed save also brings back a value
  // that was not an object.
  const json::value previous = core.settings.codex_models;
  if (!core.settings.codex_models.is_object()) core.settings.codex_models = json::object();
  json::object& models = core.settings.codex_models.get_object();
  if (model) models["official"] = *model;
  if (window) models["officialContextWindow"] = *window;
  if (auto saved = core::save_settings(core); !saved) {
    core.settings.codex_models = previous;
    return saved;
  }
  if (auto written = core::replace_file_guarded(path, text, document->print()); !written) return written;
  return clients::record_own_codex_edit(core, edit);
}

// Changes the model only while the gateway is stopped, and answers with the fresh status.
OperationResult update_codex_config(CoreCall& call) {
  core::Vorna& core = call.core;
  if (core::gateway_running(call.core)) return fail(msg::kStopTraceBeforeModelChange);
  // Guards against a page that shows an outdated selection: if it sends "a" while "b" is selected,
  // nothing is changed. No selection compares as null, and a request without the field skips the
  // check.
  if (const json::value* expected = core::member(call.first, "expectedProviderId")) {
    if (*expected != core::value_or_null(core::member(core.settings.selected, "codex"))) {
      return fail(msg::kConnectionChangedKeepSelection);
    }
  }
  const std::optional<std::string> selected = selected_codex_id(core);
  Done updated = selected ? update_selected_connection(call, *selected) : update_official_login(call);
  if (!updated) return fail(updated.error());

  auto status = clients::codex_config_status(core, core::gateway_running(core));
  if (!status) return fail(status.error());
  // The change has already been made here. A route that needs the gateway only adds a warning to
  // the answer, since the gateway was found stopped at the start.
  if (auto connection = core::find_client_route(core, "codex");
      connection && clients::route_requires_gateway(core, *connection, "codex")) {
    (*status)["warning"] = msg::kModelNeedsTrace;
    (*status)["traceRequired"] = true;
  }
  return json::value(std::move(*status));
}

// Only reads, and also serves as the answer of the update below, so both give the page the same
// fields.
OperationResult get_codex_enhancements(CoreCall& call) {
  const json::value& enhancements = call.core.settings.codex_enhancements;
  json::object out;
  out["preserveOfficialLogin"] = core::member_or_null(enhancements, "preserveOfficialLogin");
  out["authMode"] = clients::codex_login_kind(call.core);
  out["unifySessionHistory"] = core::member_or_null(enhancements, "unifySessionHistory");
  out["historyRestorePending"] = core::member_or_null(enhancements, "pendingHistoryRestore");
  std::error_code error;
  // The error code overload keeps a failed lookup from throwing.
  out["hasHistoryBackup"] = fs::exists(call.core.data_root / "history-ledger.json", error);
  return json::value(std::move(out));
}

// Looks at the entry itself without following a link, so a link whose target is gone still counts
// as existing.
bool exists_quietly(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Saves the given switches, applies them if Codex is in use, and then moves the session history if
// asked. Unlike a model change, it does not refuse while the gateway runs.
OperationResult update_codex_enhancements(CoreCall& call) {
  core::Vorna& core = call.core;
  const json::value& request = call.first;
  const json::value previous = core.settings.codex_enhancements;
  json::object changes;
  // Values are collected first, so one that is not a boolean, null included, refuses the request
  // before any setting changes. A request with neither key is refused as well.
  for (std::string_view key : {"preserveOfficialLogin", "unifySessionHistory"}) {
    const json::value* given = core::member(request, key);
    if (given == nullptr) continue;
    if (!given->is_bool()) return fail(msg::kInvalidEnhancements);
    changes[key] = *given;
  }
  if (changes.empty()) return fail(msg::kInvalidEnhancements);
  if (!core.settings.codex_enhancements.is_object()) core.settings.codex_enhancements = json::object();
  for (const auto& [key, value] : changes) core.settings.codex_enhancements.get_object()[key] = value;
  if (auto saved = core::save_settings(core); !saved) {
    core.settings.codex_enhancements = previous;
    return fail(saved.error());
  }

  // Any one of these signs is enough to apply the change. Without them only the settings are
  // saved, and no Codex configuration is created for someone who does not use it.
  const bool codex_in_use = selected_codex_id(core).has_value() || exists_quietly(core::codex_config_path(core)) ||
                            exists_quietly(core.data_root / "codex-direct.json") || core::gateway_running(core);
  if (codex_in_use) {
    if (auto folder = clients::validate_client_config_dir(core, "codex"); !folder) return fail(folder.error());
    if (auto direct = apply_codex_direct(call); !direct) return fail(direct.error());
  }

  const json::value* unify = core::member(request, "unifySessionHistory");
  // The two moves exclude each other, as one needs unifySessionHistory true and the other needs it
  // present and false. For example, false with restoreExisting true restores, while false alone
  // only saves the switch.
  const bool forward = core::is_true(unify) && core::is_true(core::member(request, "migrateExisting"));
  const bool restore = unify != nullptr && unify->is_bool() && !unify->get_bool() &&
                       core::is_true(core::member(request, "restoreExisting"));
  if (!forward && !restore) return get_codex_enhancements(call);
  // By now the switches are saved and applied; an error from here on concerns the history move
  // alone.
  if (!core.codex_session_history) return fail(std::string(core::msg::kOperationNotAvailable) + std::string(call.name));
  auto history = core.codex_session_history(core, forward ? core::HistoryMove::migrate : core::HistoryMove::restore);
  if (!history) return fail(history.error());
  // Built after the move, so the pending and backup fields show the state the move left behind.
  auto answer = get_codex_enhancements(call);
  if (answer && answer->is_object()) answer->get_object()["history"] = std::move(*history);
  return answer;
}

// Tells whether Codex's route needs the gateway. A client already switched off, or one without a
// route, gives false.
OperationResult disable_breaks_codex(CoreCall& call) {
  const core::Vorna& core = call.core;
  if (!core::client_enabled(core, "codex")) return json::value(false);
  auto connection = core::find_client_route(core, "codex");
  return json::value(connection.has_value() && clients::route_requires_gateway(core, *connection, "codex"));
}

// Replaces a config that cannot be parsed with an empty one and builds the direct configuration
// anew. The backup comes before the emptying, so a failed backup leaves the file as it was.
OperationResult repair_invalid_codex_configuration(CoreCall& call) {
  core::Vorna& core = call.core;
  if (core::gateway_running(call.core)) return fail(msg::kStopTraceBeforeRepair);
  const fs::path path = core::codex_config_path(core);
  auto read = core::read_regular_file(path, core::kCap16MiB);
  if (!read) return fail(read.error());
  if (!*read) return fail(msg::kConfigMissing);
  const std::string& text = **read;
  // A file that parses is refused, so this operation never empties a readable configuration.
  if (clients::parse_codex_toml(text)) return fail(msg::kConfigReadable);
  auto backup = write_backup(core, "config-backup", "toml", text);
  if (!backup) return fail(backup.error());
  if (auto emptied = core::replace_file_guarded(path, text, ""); !emptied) return fail(emptied.error());
  // Records the emptying as an edit that swaps the whole document for an empty one, matching the
  // file just written. This comes before the direct configuration is applied.
  auto own = clients::record_own_codex_edit(core, [](core::TomlDocument& emptied) -> Done {
    emptied = core::TomlDocument();
    return {};
  });
  if (!own) return fail(own.error());
  if (auto direct = apply_codex_direct(call); !direct) return fail(direct.error());
  json::object out;
  out["backupPath"] = backup->string();
  out["mode"] = selected_codex_id(core) ? "compatible" : "official";
  out["conflicts"] = json::array();
  return json::value(std::move(out));
}

}  // namespace

// Each operation is wrapped as a blocking arm, because they read and write files. The strings are
// the names the operations are registered under, so renaming one breaks its callers.
void add_codex_config_arms(Registries& registries) {
  CoreRegistry& arms = registries.core;
  arms.add_arm("getCodexConfig", blocking_arm([](CoreCall& call) -> OperationResult {
                 auto status = clients::codex_config_status(call.core, core::gateway_running(call.core));
                 if (!status) return fail(status.error());
                 return json::value(std::move(*status));
               }));
  arms.add_arm("updateCodexConfig", blocking_arm(update_codex_config));
  arms.add_arm("getCodexEnhancements", blocking_arm(get_codex_enhancements));
  arms.add_arm("updateCodexEnhancements", blocking_arm(update_codex_enhancements));
  arms.add_arm("disableBreaksCodex", blocking_arm(disable_breaks_codex));
  arms.add_arm("repairInvalidCodexConfiguration", blocking_arm(repair_invalid_codex_configuration));
}

}  // namespace qv::operations
