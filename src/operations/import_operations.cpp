/*
 * Turns configurations and logins found on the machine into saved connections, imported accounts
 * and managed clients. An import request passes through run_with_accounts, which gathers the
 * accounts view and hands a blocking worker the actual body. Import repeats the scan that preview
 * shows, resolves the requested fingerprints against the fresh result, and only then edits the
 * in-memory settings. Before saving, it compares the settings file with the digest named in the
 * request, and a failure after the edits restores the copies taken beforehand. The file dialog and
 * the read of older interface preferences are separate operations that take no part in that
 * sequence.
 */
#include "operations/import_operations.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/accounts_view.hpp"
#include "accounts/imported_accounts.hpp"
#include "accounts/subscription_stores.hpp"
#include "clients/client_catalog.hpp"
#include "clients/client_locations.hpp"
#include "clients/codex_direct.hpp"
#include "clients/installation_detection.hpp"
#include "core/client_routes.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/renderer_preferences.hpp"
#include "core/settings.hpp"
#include "core/sha256.hpp"
#include "migration/import_scan.hpp"
#include "migration/reused_logins.hpp"
#include "net/blocking_pool.hpp"
#include "operations/backups.hpp"
#include "operations/connection_operations.hpp"
#include "operations/messages.hpp"
#include "operations/shell.hpp"

namespace qv::operations {
namespace json = boost::json;
using migration::ImportItem;
using migration::ImportScan;
using migration::ImportScanInputs;

namespace {

// Applied to the raw request before repeats are dropped: 1000 fingerprints pass and 1001 are
// refused, even if many of them are equal.
constexpr std::size_t kFingerprintLimit = 1000;
constexpr std::size_t kClientLimit = 100;
// Written together with the modelClients list whenever an import adds a client, so the two keys
// change in the same save.
constexpr std::int64_t kModelClientsVersion = 2;

OperationResult fail(std::string text) { return std::unexpected(std::move(text)); }

using ImportBody = OperationResult (*)(CoreCall& call, const ImportScanInputs& inputs, bool line_mode);

// Both arms scan under the core lock; the accounts view is asked first, since it
// is awaited, and the files are read on the pool for blocking work.
net::Awaitable<OperationResult> run_with_accounts(CoreCall& call, ImportBody body, bool line_mode) {
  // Lives in the coroutine frame because the worker below receives only its address.
  ImportScanInputs inputs;
  // Without subscription stores the scan still runs, with the accounts left at their default
  // value.
  if (call.core.subscription_stores) {
    const json::object view = co_await accounts::subscription_accounts_snapshot(*call.core.subscription_stores);
    if (const json::array* accounts = core::as_array(view.if_contains("accounts"))) inputs.accounts = *accounts;
  }
  // The lambda captures plain pointers, so the call and the inputs must both stay alive until the
  // worker has finished; the co_await below keeps this frame in place.
  CoreCall* given = &call;
  const ImportScanInputs* scanned = &inputs;
  auto work = net::await_blocking<OperationResult>([given, scanned, body, line_mode] {
    // The environment is set on a copy made by the worker, which leaves the inputs in the
    // coroutine frame unmodified. The body refers to this copy, so it must not keep references to
    // it after returning.
    ImportScanInputs with_env = *scanned;
    with_env.env = clients::ClientEnvironment::from_process();
    return body(*given, with_env, line_mode);
  });
  co_return co_await std::move(work);
}

// Reads and reports without changing any settings. The unnamed flag is there only to match the
// ImportBody signature that import_configurations shares.
OperationResult preview(CoreCall& call, const ImportScanInputs& inputs, bool) {
  auto scan = migration::scan_import_sources(call.core, call.first, inputs);
  if (!scan) return fail(scan.error());
  return json::value(migration::preview_json(*scan));
}

// Strict by design of its result: one element that is not a string refuses the whole list with the
// given text. An empty array is valid and gives an empty list; order and repeats are kept for the
// caller to handle.
std::expected<std::vector<std::string>, std::string> string_list(const json::value& value, const char* refusal) {
  const json::array* list = value.if_array();
  if (list == nullptr) return std::unexpected(std::string(refusal));
  std::vector<std::string> out;
  for (const json::value& element : *list) {
    if (!element.is_string()) return std::unexpected(std::string(refusal));
    out.emplace_back(element.get_string());
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::ranges::find(list, text) != list.end();
}

// The clients to take into management, checked before anything is written.
std::expected<std::vector<std::string>, std::string> clients_to_add(const core::Vorna& core,
                                                                    const std::vector<std::string>& requested,
                                                                    std::vector<std::string>& managed,
                                                                    const clients::ClientEnvironment& env,
                                                                    bool line_mode) {
  // Works on two lists: managed is the caller's working copy and grows with every accepted client,
  // while added holds just the new ones. A refusal halfway leaves managed partly extended, which
  // is harmless only because the caller has not yet written it into the settings.
  std::vector<std::string> added;
  if (requested.empty()) return added;
  auto catalogue = clients::client_catalog();
  if (!catalogue) return std::unexpected(catalogue.error());
  // Built at most once, and only when a requested client has passed the catalogue checks, so a
  // request naming only managed clients never creates it.
  std::optional<clients::InstallationContext> context;
  for (const std::string& given : requested) {
    // The name is looked up as given, then again below in its normalized form, because the row
    // that decides about model management must be the one for the id that gets stored.
    if (clients::find_catalog_row(*catalogue, given) == nullptr) {
      return std::unexpected(std::string(msg::kImportClientUnknown));
    }
    const std::string id = core::normalize_client_id(given);
    // Skips clients that are already managed without checking their installation. Since accepted
    // ids are appended to managed, this also drops a client named twice in one request.
    if (contains(managed, id)) continue;
    const json::object* row = clients::find_catalog_row(*catalogue, id);
    // Only a boolean true counts; a missing key, false or the string "true" is refused.
    if (row == nullptr || !(row->if_contains("modelManagement") != nullptr && row->at("modelManagement") == true)) {
      return std::unexpected(std::string(msg::kImportClientNoModels));
    }
    if (!context) context = clients::installation_context(core, env, line_mode);
    if (!clients::detect_client_installation(*context, id)) {
      return std::unexpected(std::string(msg::kImportClientNotInstalled));
    }
    if (!clients::client_supports_model_management(*context, id)) {
      return std::unexpected(std::string(msg::kImportClientVersion));
    }
    // Both lists take the normalized id, never the spelling in the request, so later comparisons
    // with contains stay exact.
    managed.push_back(id);
    added.push_back(id);
  }
  return added;
}

// Compact JSON of an object with its keys in the order the object holds them: the
// id of an imported connection is a digest of the connection as a saved
// connection lists its keys, not of the sorted form.
std::string ordered_compact(const json::object& object) {
  // Controls the order of the top-level keys only; nested values are left to append_json. Keys b
  // and a, held in that order with values 1 and 2, give {"b":1,"a":2}. Changing the separators or
  // the order changes the digest, and with it the id of each connection imported afterwards.
  std::string out = "{";
  bool first = true;
  for (const auto& member : object) {
    if (!first) out += ',';
    first = false;
    core::append_json(out, json::value(json::string(member.key())));
    out += ':';
    core::append_json(out, member.value());
  }
  out += '}';
  return out;
}

bool connection_id_taken(const core::Settings& settings, std::string_view id) {
  return std::ranges::any_of(settings.connections, [&](const core::Provider& c) { return c.id == id; });
}
bool display_name_taken(const core::Settings& settings, std::string_view name) {
  return std::ranges::any_of(settings.connections, [&](const core::Provider& c) { return c.display_name == name; });
}

// Returns the base itself when it is free, otherwise numbers it from 2. With "Work" and "Work-2"
// taken the result is "Work-3"; the suffix is always added to the base, so "Work-2-3" cannot
// arise.
template <typename Taken>
std::string first_free(const std::string& base, Taken taken) {
  std::string candidate = base;
  for (int n = 2; taken(candidate); ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

json::value string_array(const std::vector<std::string>& list) {
  json::array out;
  for (const std::string& text : list) out.emplace_back(text);
  return out;
}

// Holds pointers into the ImportScan, not copies, so the scan must outlive it and its item lists
// must not be changed meanwhile.
struct Chosen {
  std::vector<const ImportItem*> logins;
  std::vector<const ImportItem*> connections;
};

// Resolves each fingerprint against the fresh scan and sorts the items by how they are merged. A
// single vanished or incomplete item refuses the entire request; no settings have been touched at
// this point.
std::expected<Chosen, std::string> choose_items(const ImportScan& scan, const std::vector<std::string>& fingerprints) {
  Chosen chosen;
  // The views point into the fingerprints vector, which stays unchanged for the whole loop.
  std::set<std::string_view> done;
  for (const std::string& fingerprint : fingerprints) {
    if (!done.insert(fingerprint).second) continue;
    const ImportItem* found = nullptr;
    for (const auto& store : scan.sources) {
      for (const ImportItem& item : store.items) {
        if (item.fingerprint == fingerprint) {
          found = &item;
          break;
        }
      }
      // The inner break leaves only the item loop; this one stops the search at the first source
      // with a match.
      if (found != nullptr) break;
    }
    if (found == nullptr) return std::unexpected(std::string(msg::kImportItemVanished));
    // Items already present are passed over without an error. A request holding nothing else
    // therefore succeeds with empty added lists and a null backup path.
    if (found->status == "existing" || found->status == "duplicate") continue;
    // A registration takes precedence, so an item that carries both a registration and a candidate
    // is imported as a login only.
    if (found->registration) {
      chosen.logins.push_back(found);
    } else if (found->candidate) {
      chosen.connections.push_back(found);
    } else {
      return std::unexpected(std::string(msg::kImportItemIncomplete));
    }
  }
  return chosen;
}

// Texts for the answer, not ids: connection names as finally saved, including any numeric suffix,
// and account labels.
struct Added {
  std::vector<std::string> connections;
  std::vector<std::string> accounts;
};

// Expects importedSubscriptionAccounts to be absent or an array, which the caller checks first;
// get_array would throw on another kind. Each new login adds an account record and, unless its id
// is in use, a matching connection.
std::expected<void, std::string> merge_logins(core::Settings& settings, const Chosen& chosen, Added& added) {
  if (chosen.logins.empty()) return {};
  // Indexing creates a missing key with a null value, which the next line turns into an array. The
  // reference is held through the loop, so no key may be inserted into kept there: growing the
  // object could move its values.
  json::value& records = settings.kept["importedSubscriptionAccounts"];
  if (records.is_null()) records = json::array{};
  for (const ImportItem* item : chosen.logins) {
    const accounts::ImportedRegistration& registration = *item->registration;
    json::array& list = records.get_array();
    const bool present =
        std::ranges::any_of(list, [&](const json::value& r) { return core::json_str(r, "id") == registration.id; });
    if (present) continue;
    list.push_back(migration::serialize_import_registration(registration));
    // An account imported again must no longer be listed as removed. The loop goes through the
    // whole list, so repeated entries with the same id all disappear; erase already returns the
    // next position, hence no extra step in that case.
    if (json::value* removed = settings.kept.if_contains("removedSubscriptionAccounts"); removed && removed->is_array()) {
      json::array& list_of_removed = removed->get_array();
      for (auto it = list_of_removed.begin(); it != list_of_removed.end();) {
        it = core::json_str(*it, "id") == registration.id ? list_of_removed.erase(it) : it + 1;
      }
    }
    added.accounts.push_back(registration.label);
    const std::string_view base =
        registration.kind == "official" ? clients::kAliasChatgptBase : clients::kAliasOpenaiBase;
    core::Provider connection = accounts::imported_subscription_connection(registration, base);
    // An existing connection with this id is kept as it is, while the account is still recorded
    // and reported as added.
    if (!connection_id_taken(settings, connection.id)) settings.connections.push_back(std::move(connection));
  }
  return {};
}

// Compares each candidate with the growing list, so when two chosen items match the same endpoint,
// the first is imported and the second skipped.
void merge_connections(core::Settings& settings, const Chosen& chosen, Added& added) {
  for (const ImportItem* item : chosen.connections) {
    const core::Provider& candidate = *item->candidate;
    const bool present = std::ranges::any_of(settings.connections, [&](const core::Provider& saved) {
      return migration::is_same_import_endpoint(saved, candidate);
    });
    if (present) continue;
    // The digest is taken from the candidate before its id and name are replaced, so the same
    // candidate yields the same base id. The result has 23 characters: "import-" plus 16
    // hexadecimal digits.
    const std::string base_id = "import-" + core::sha256_hex(ordered_compact(core::serialize_provider(candidate))).substr(0, 16);
    core::Provider connection = candidate;
    connection.id = first_free(base_id, [&](const std::string& id) { return connection_id_taken(settings, id); });
    connection.display_name = first_free(candidate.display_name,
                                         [&](const std::string& name) { return display_name_taken(settings, name); });
    // Models are stored under the final connection id, so this has to follow the choice of the id
    // above.
    if (!item->models.empty()) {
      json::value& models = settings.kept["importedProviderModels"];
      if (!models.is_object()) models = json::object{};
      models.get_object()[connection.id] = string_array(item->models);
    }
    // The name must be copied before the next statement moves the connection away.
    added.connections.push_back(connection.display_name);
    settings.connections.push_back(std::move(connection));
  }
}

// Runs in three stages: validation that leaves the settings alone, edits in memory, then the disk
// check, backup and save. Keep that order, since the early refusals return without restoring
// anything.
OperationResult import_configurations(CoreCall& call, const ImportScanInputs& inputs, bool line_mode) {
  core::Vorna& core = call.core;
  if (core.settings_load_error) return fail(*core.settings_load_error);
  const std::string target_digest = core::json_str(call.first, "targetDigest");
  auto scan = migration::scan_import_sources(core, call.first, inputs);
  if (!scan) return fail(scan.error());
  // The request names the settings it was based on; if the scan now sees others, the user's choice
  // may no longer fit and is refused.
  if (scan->target_digest != target_digest) return fail(msg::kImportSettingsChanged);

  // This list has to be an array even when only clients are added, in which case it is empty; the
  // clients list below is optional.
  auto fingerprints = string_list(core::member_or_null(call.first, "fingerprints"), msg::kInvalidImportChoice);
  if (!fingerprints) return fail(fingerprints.error());
  std::vector<std::string> requested_clients;
  if (const json::value* given = core::member(call.first, "clients")) {
    auto listed = string_list(*given, msg::kInvalidImportClients);
    if (!listed) return fail(listed.error());
    requested_clients = std::move(*listed);
  }
  if ((fingerprints->empty() && requested_clients.empty()) || fingerprints->size() > kFingerprintLimit ||
      requested_clients.size() > kClientLimit) {
    return fail(msg::kImportChoiceEmpty);
  }

  // A separate copy that clients_to_add extends; it reaches the settings only after all choices
  // have been validated.
  std::vector<std::string> managed = core::model_clients(core.settings.kept);
  auto added_clients = clients_to_add(core, requested_clients, managed, inputs.env, line_mode);
  if (!added_clients) return fail(added_clients.error());
  auto chosen = choose_items(*scan, *fingerprints);
  if (!chosen) return fail(chosen.error());

  // From here on every refusal puts the settings back exactly as they were.
  const std::vector<core::Provider> kept_connections = core.settings.connections;
  // The whole object is copied because the merge can change several of its keys: account records,
  // removed accounts, provider models and the client list.
  const json::object kept_keys = core.settings.kept;
  auto restore = [&] {
    core.settings.connections = kept_connections;
    core.settings.kept = kept_keys;
  };
  // Establishes the precondition of merge_logins. It returns without restore because nothing has
  // been modified yet.
  if (!chosen->logins.empty()) {
    const json::value* records = core.settings.kept.if_contains("importedSubscriptionAccounts");
    if (records != nullptr && !records->is_array()) return fail(msg::kImportedAccountsUnreadable);
  }
  if (!added_clients->empty()) {
    core.settings.kept["modelClients"] = string_array(managed);
    core.settings.kept["modelClientsVersion"] = kModelClientsVersion;
  }
  Added added;
  if (auto merged = merge_logins(core.settings, *chosen, added); !merged) {
    restore();
    return fail(merged.error());
  }
  merge_connections(core.settings, *chosen, added);

  // Reads the file once more, since it may have been edited after the scan. An absent result is
  // treated as empty bytes for both the comparison and the backup.
  auto current = core::read_regular_file(core.data_root / "settings.json", core::kCap16MiB);
  if (!current) {
    restore();
    return fail(current.error());
  }
  const std::string current_bytes = current->value_or("");
  if (core::sha256_hex(current_bytes) != target_digest) {
    restore();
    return fail(msg::kImportSettingsEditedOutside);
  }

  json::value backup_path = nullptr;
  // When nothing new was merged, neither a backup nor a save takes place and backupPath stays
  // null.
  if (!added.connections.empty() || !added.accounts.empty() || !added_clients->empty()) {
    // The backup receives the very bytes whose digest was just compared, and comes before the save
    // so that a failed backup stops the import with the settings file unwritten.
    auto backup = write_backup(core, "settings-import", "json", current_bytes);
    if (!backup) {
      restore();
      return fail(backup.error());
    }
    if (auto saved = core::save_settings(core); !saved) {
      restore();
      return fail(saved.error());
    }
    backup_path = json::value(backup->string());
  }

  // Built after the save, so providers and modelClients show the complete new state, while the
  // added lists name only what this import contributed.
  json::object result;
  result["providers"] = connection_view(core);
  result["added"] = string_array(added.connections);
  result["addedAccounts"] = string_array(added.accounts);
  result["modelClients"] = string_array(core::model_clients(core.settings.kept));
  result["addedClients"] = string_array(*added_clients);
  result["backupPath"] = std::move(backup_path);
  return json::value(std::move(result));
}

// The dialog waits for the user; it runs off the network threads and without the
// core lock.
net::Awaitable<OperationResult> choose_import_file(OwnCall& call) {
  if (call.shell == nullptr) co_return fail(std::string(msg::kNeedsDesktopWindow) + std::string(call.name));
  Shell* shell = call.shell;
  using Choice = std::expected<std::optional<std::filesystem::path>, std::string>;
  auto work = net::await_blocking<Choice>([shell] {
    const Shell::OpenFileFilter filter{msg::kImportFileFilterName, {"json", "toml", "db", "sqlite", "sqlite3"}};
    return shell->choose_open_file(msg::kChooseImportFileTitle, filter);
  });
  // Three outcomes follow: a failure is passed on as an error, no selection becomes a JSON null,
  // and a selection becomes the path text.
  Choice chosen = co_await std::move(work);
  if (!chosen) co_return fail(chosen.error());
  if (!*chosen) co_return json::value(nullptr);
  co_return json::value((*chosen)->string());
}

// The scheme of the desktop shell's own pages, which the initialization script
// acts in.
constexpr std::string_view kShellPageProtocol = "qel-app:";

// The keys are listed under the core lock; the worker runs without it.
net::Awaitable<OperationResult> legacy_renderer_preferences(OwnCall& call) {
  // Filled under the lock and read after its release, so these are copies declared outside the
  // block; a reference to the state must not leave it.
  std::vector<std::string> keys;
  std::filesystem::path data_root;
  {
    core::CoreLock::Hold hold = co_await call.core->lock();
    const core::Vorna& state = call.core->state_while_held(hold);
    keys = core::renderer_preference_keys(state);
    data_root = state.data_root;
  }
  using Status = std::expected<json::object, std::string>;
  // The captured references point to locals of this coroutine, which stay alive while it awaits
  // the worker.
  auto work = net::await_blocking<Status>(
      [&keys, &data_root] { return core::migrate_renderer_preferences(data_root, keys); });
  Status status = co_await std::move(work);
  if (!status) co_return fail(status.error());
  json::object answer = std::move(*status);
  // The right side is evaluated before the left side inserts the key, so the script is built from
  // the preferences alone and does not contain itself.
  answer["initializationScript"] = core::renderer_preferences_payload(answer, kShellPageProtocol);
  co_return json::value(std::move(answer));
}

}  // namespace

// The registry decides the conditions an operation runs under: core arms get a CoreCall, whose
// body works on the locked state, while line and window arms get an OwnCall and take the lock
// themselves if they need it.
void add_import_arms(Registries& registries, bool line_mode) {
  registries.core.add_arm("previewConfigurationImport",
                          [line_mode](CoreCall& call) { return run_with_accounts(call, &preview, line_mode); });
  registries.core.add_arm("importConfigurations", [line_mode](CoreCall& call) {
    return run_with_accounts(call, &import_configurations, line_mode);
  });
  registries.line.add_arm("getLegacyRendererPreferences",
                          [](OwnCall& call) { return legacy_renderer_preferences(call); });
  registries.window.add_arm("chooseConfigurationImportFile", [](OwnCall& call) { return choose_import_file(call); });
}

}  // namespace qv::operations
