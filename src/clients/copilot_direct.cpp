/*
 * Wires Copilot in VS Code straight to a saved connection while the gateway is stopped, and undoes
 * that wiring later. The ledger file links the two halves: syncing writes it before touching the
 * client's files, and restoring reads it, puts those files back and deletes it last. Each sync
 * begins with a restore, so new entries are built on the user's own content and not on an earlier
 * wiring. Both halves prepare and check all entries before they write the first client file.
 */
#include "clients/copilot_direct.hpp"

#include <algorithm>
#include <system_error>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "catalog/model_cache_file.hpp"
#include "catalog/protocol_choice.hpp"
#include "clients/installation_detection.hpp"
#include "clients/messages.hpp"
#include "clients/model_group.hpp"
#include "clients/wiring_evidence.hpp"
#include "clients/wiring_state.hpp"
#include "core/endpoint_address.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "core/vorna.hpp"

namespace qv::clients {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClient = "vscode";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Used as the test on each listed protocol; an element that is not a string is not accepted.
bool accepted_protocol(const json::value& protocol) {
  static constexpr std::string_view kAccepted[] = {"responses", "openai-responses", "anthropic-messages", "messages",
                                                   "chat-completions"};
  auto text = core::as_string(&protocol);
  return text && std::find(std::begin(kAccepted), std::end(kAccepted), *text) != std::end(kAccepted);
}

// Records without a protocol list, or with one that names a protocol Copilot speaks.
json::array usable_models(json::array models) {
  json::array kept;
  for (json::value& model : models) {
    // One accepted protocol is enough: a list of "gemini" and "responses" is kept, one with only
    // "gemini" is dropped.
    const json::array* protocols = core::as_array(core::member(model, "protocols"));
    if (protocols == nullptr || protocols->empty() ||
        std::any_of(protocols->begin(), protocols->end(), accepted_protocol)) {
      kept.push_back(std::move(model));
    }
  }
  return kept;
}

// Null when there is no route for the client, the route is switched off, or its connection is no
// longer saved. Syncing then only takes the old wiring back. The pointer refers into the settings
// held by `core`.
const core::Provider* vscode_connection(const core::Vorna& core) {
  const json::value* route = core::member(core.settings.kept.if_contains("clientRoutes"), kClient);
  if (route == nullptr) return nullptr;
  const ClientRoute read = read_client_route(*route);
  if (!read.enabled) return nullptr;
  for (const core::Provider& connection : core.settings.connections) {
    if (connection.id == read.provider_id) return &connection;
  }
  return nullptr;
}

// The group's entries point at the connection itself, with its key.
void point_at_connection(json::object& group, const core::Provider& connection) {
  json::array* models = group["models"].if_array();
  if (models == nullptr) return;
  std::string base = core::strip_endpoint_suffix(connection.base_url);
  while (base.ends_with('/')) base.pop_back();
  for (json::value& model : *models) {
    json::object* entry = model.if_object();
    if (entry == nullptr) continue;
    // The type doubles as the endpoint path except for chat completions: after a base ending in
    // "/v1", "responses" gives "/v1/responses" and "chat-completions" gives
    // "/v1/chat/completions".
    const std::string api_type = core::json_str(model, "apiType");
    (*entry)["url"] = base + "/" + (api_type == "chat-completions" ? std::string("chat/completions") : api_type);
    (*entry)["requestHeaders"] = json::object{{"Authorization", "Bearer " + connection.bearer_token}};
  }
}

// A file name without a folder needs nothing, and a folder that already exists is no error.
std::expected<void, std::string> create_parent(const fs::path& file) {
  if (!file.has_parent_path()) return {};
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return std::unexpected(core::io_error_text(error.value()));
  return {};
}

}  // namespace

fs::path copilot_direct_ledger_path(const fs::path& data_root) { return data_root / "client-direct-vscode.json"; }

std::expected<void, std::string> restore_copilot_direct(const core::Vorna& core, const ClientEnvironment& env) {
  const fs::path ledger_path = copilot_direct_ledger_path(core.data_root);
  auto ledger = core::read_regular_file(ledger_path, core::kGuardedTargetCap);
  if (!ledger) return std::unexpected(ledger.error());
  // No ledger means no direct wiring to undo, which is a success.
  if (!ledger->has_value()) return {};
  auto parsed = core::parse_json(**ledger);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return fail(core::msg::kRecoveryLedgerDamaged);
  auto allowed = check_evidence_paths(core, kClient, env);
  if (!allowed) return std::unexpected(allowed.error());

  // One planned write: the file, its text as read just now, and the text to put there. The text
  // read is kept as the expected content for the guarded replace.
  struct Restore {
    fs::path file;
    std::string read;
    std::string text;
  };
  std::vector<Restore> restores;
  for (const json::value& item : parsed->get_array()) {
    const json::object* entry = item.if_object();
    const fs::path file(core::json_str(item, "file"));
    // The path comes from a file on disk, so it is used only when it is among the client's allowed
    // evidence paths. Elements that are not objects, or not marked as a model group, stop the
    // restore as well.
    if (entry == nullptr || !core::is_true(entry->if_contains("jsonGroup")) ||
        std::find(allowed->begin(), allowed->end(), file) == allowed->end()) {
      return fail(msg::kCopilotPathMismatch);
    }
    if (auto linked = reject_linked_config_path(file); !linked) return std::unexpected(linked.error());
    auto read = core::read_regular_file(file, core::kGuardedTargetCap);
    if (!read) return std::unexpected(read.error());
    // A file that existed before the wiring and is gone now was removed by someone, so it is not
    // created again.
    if (!read->has_value() && core::is_true(entry->if_contains("beforeExisted"))) return fail(msg::kCopilotFileDeleted);
    // A profile file the direct mode created and someone removed since reads as an empty list.
    auto text = restore_model_group(read->has_value() ? std::string_view(**read) : std::string_view("[]"), *entry);
    if (!text) return std::unexpected(text.error());
    // A file nobody touched since gets its old bytes back exactly.
    if (read->has_value() && **read == entry_text(*entry, "content") && core::is_true(entry->if_contains("beforeExisted"))) {
      *text = entry_text(*entry, "before");
    }
    restores.push_back({file, read->value_or(""), std::move(*text)});
  }
  // Starts only after every entry has passed, so one bad entry leaves all client files untouched.
  // If a write fails, the ledger is still there, because it is removed after the last one.
  for (const Restore& restore : restores) {
    if (auto written = core::replace_file_guarded(restore.file, restore.read, restore.text); !written) return written;
  }
  std::error_code error;
  fs::remove(ledger_path, error);
  if (error) return std::unexpected(core::io_error_text(error.value()));
  return {};
}

// While the gateway runs this does nothing, not even a restore. Otherwise the old wiring is taken
// back first, and a new one follows only if a connection is chosen, the client is installed and
// its configuration was accepted.
std::expected<void, std::string> sync_copilot_direct_routes(const TakeoverSource& source, bool gateway_running,
                                                            bool accepted) {
  if (gateway_running) return {};
  const core::Vorna& core = source.core;
  const core::Provider* connection = vscode_connection(core);
  const fs::path ledger_path = copilot_direct_ledger_path(core.data_root);
  std::error_code probe;
  // Read before the restore below, which deletes the ledger. The acceptance check further down
  // needs to know whether a wiring was in place.
  const bool had_ledger = fs::exists(ledger_path, probe);
  if (connection == nullptr && !had_ledger) return {};
  if (auto restored = restore_copilot_direct(core, source.env); !restored) return restored;
  if (connection == nullptr) return {};

  const InstallationContext installations = installation_context(core, source.env, source.line_mode);
  if (!detect_client_installation(installations, kClient) || !client_supports_model_management(installations, kClient)) {
    return {};
  }
  // First-time wiring without fresh acceptance requires the digest stored with the route to equal
  // that of the present configuration. A wiring that was already in place, such as one changing
  // connection, skips this.
  if (!accepted && !had_ledger) {
    auto state = client_wiring_state(core, kClient, std::nullopt, source.env);
    if (!state) return std::unexpected(state.error());
    const json::value* route = core::member(core.settings.kept.if_contains("clientRoutes"), kClient);
    const json::value* digest = core::member(route, "acceptedDigest");
    if (digest == nullptr || *digest != state->at("configDigest")) return fail(msg::kCopilotConfigChanged);
  }

  auto models = catalog::load_connection_model_cache(core, *connection, false);
  if (!models) return std::unexpected(models.error());
  const std::string protocol = catalog::catalog_model_protocol(
      core.data_root, catalog::CatalogConnection::of(*connection), std::nullopt, "anthropic-messages");
  auto group = copilot_model_entries(usable_models(std::move(*models)), "", "", protocol);
  if (!group) return std::unexpected(group.error());
  // The group is still written in this case, only without models, so no token reaches the client's
  // files.
  if (!connection->subscription_account_id.empty() || connection->official) {
    // A subscription's token is not the program's to hand out.
    (*group)["models"] = json::array();
  } else {
    point_at_connection(*group, *connection);
  }

  auto paths = resolve_client_config_paths(core, kClient, source.env);
  if (!paths) return std::unexpected(paths.error());
  std::vector<json::object> entries;
  for (const fs::path& path : *paths) {
    // Other configuration files of the client are left out, as only this one holds model groups.
    if (path.filename() != "chatLanguageModels.json") continue;
    auto entry = build_model_group(path, *group);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  // A separate pass, so that a linked path in the last entry is found before anything is written
  // for the first.
  for (const json::object& entry : entries) {
    if (auto linked = reject_linked_config_path(entry_text(entry, "file")); !linked) return linked;
  }

  json::array ledger;
  for (const json::object& entry : entries) ledger.push_back(entry);
  // The ledger holds the connection's key.
  if (auto written = core::write_file_guarded(ledger_path, core::write_json(ledger)); !written) return written;
  if (auto restricted = core::restrict_to_current_user(ledger_path, false); !restricted) return restricted;

  for (const json::object& entry : entries) {
    const fs::path file(entry_text(entry, "file"));
    if (auto created = create_parent(file); !created) return created;
    // A file that did not exist is expected to be empty; otherwise the text recorded while
    // building the entry is expected.
    const std::string_view expected =
        core::is_true(entry.if_contains("beforeExisted")) ? entry_text(entry, "before") : std::string_view();
    if (auto written = core::replace_file_guarded(file, expected, entry_text(entry, "content")); !written) {
      return written;
    }
    // The request headers in this file carry the connection's key too, so it gets the same
    // restriction as the ledger.
    if (auto restricted = core::restrict_to_current_user(file, false); !restricted) return restricted;
  }
  return {};
}

}  // namespace qv::clients
