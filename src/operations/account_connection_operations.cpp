/*
 * Connects, removes and renames subscription accounts as three core calls, which the last function
 * registers by name. Each call checks its argument, consults or changes the account stores, and
 * then changes core.settings on the blocking pool. The old settings are put back when the save
 * fails, and success answers with a fresh connection view. The kept list of removed accounts ties
 * two of the calls together: removal adds an entry, and connecting refuses an id found there until
 * a new sign-in for it is complete.
 */
#include "operations/account_connection_operations.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "accounts/account_connection.hpp"
#include "accounts/accounts_view.hpp"
#include "accounts/messages.hpp"
#include "accounts/subscription_stores.hpp"
#include "clients/client_route_lookup.hpp"
#include "core/client_routes.hpp"
#include "core/connection_view.hpp"
#include "core/json_access.hpp"
#include "core/settings.hpp"
#include "core/utf8.hpp"
#include "net/blocking_pool.hpp"
#include "operations/connection_operations.hpp"
#include "operations/messages.hpp"
#include "operations/stores_handle.hpp"
#include "signin/native_auth_binding.hpp"

namespace qv::operations {
namespace json = boost::json;

namespace {

// Counted in code points, not bytes: 80 characters of three bytes each, 240 bytes in all, still
// fit.
constexpr std::size_t kMaxLabelCharacters = 80;
constexpr std::string_view kRemovedKey = "removedSubscriptionAccounts";
constexpr std::string_view kImportedKey = "importedSubscriptionAccounts";

OperationResult fail(std::string_view text) { return std::unexpected(std::string(text)); }

template <typename Predicate>
void drop_if(json::array& list, Predicate predicate) {
  list.erase(std::remove_if(list.begin(), list.end(), predicate), list.end());
}

// An element without a text id matches nothing, so the drops below leave it in the list.
bool has_id(const json::value& element, std::string_view id) {
  auto text = core::as_string(core::member(element, "id"));
  return text && *text == id;
}

// The elements of an array-valued kept key; none when the key is absent or holds another shape.
json::array* kept_array(core::Settings& settings, std::string_view key) {
  json::value* value = settings.kept.if_contains(key);
  return value != nullptr && value->is_array() ? &value->get_array() : nullptr;
}

bool listed_as_removed(const core::Settings& settings, std::string_view id) {
  const json::value* removed = settings.kept.if_contains(kRemovedKey);
  return removed != nullptr && removed->is_array() &&
         std::ranges::any_of(removed->get_array(), [id](const json::value& entry) { return has_id(entry, id); });
}

// The result refers into the view or to a shared null and is not a copy, so the view has to
// outlive it.
const json::value& flow_of(const json::object& view) {
  static const json::value none;
  const json::value* flow = view.if_contains("flow");
  return flow != nullptr ? *flow : none;
}

// The in-memory settings change of `change`, saved; the settings are put back
// when the save fails, so that memory and file stay equal.
template <typename Change>
OperationResult save_changed_settings(core::Vorna& core, Change change) {
  const core::Settings previous = core.settings;
  change(core.settings);
  if (auto saved = core::save_settings(core); !saved) {
    core.settings = previous;
    return std::unexpected(saved.error());
  }
  return json::value(connection_view(core));
}

// A connected account is tried again at once: its cooldown and the models its
// upstream refused are forgotten.
void clear_routing_marks(accounts::RoutingShared& shared, const std::string& account_id) {
  // Both marks go under one lock, so no other holder of the mutex sees one without the other.
  std::lock_guard lock(shared.state_mutex);
  shared.state.cooldowns.erase(account_id);
  std::erase_if(shared.state.unsupportedModels, [&](const auto& pair) { return pair.first == account_id; });
}

// The removed list is consulted first, then the connection is looked up and bound, and only then
// are the routing marks cleared and the settings saved. A failure before that leaves marks and
// settings as they were.
net::Awaitable<OperationResult> connect_account(CoreCall& call) {
  if (!call.first.is_string()) co_return fail(accounts::msg::kInvalidSubscriptionAccount);
  const std::string account_id(call.first.get_string());
  auto stores = stores_of(call.core, call.name);
  if (!stores) co_return std::unexpected(stores.error());
  core::Vorna& core = call.core;

  // A removed account comes back only through a new sign-in of that very account.
  if (listed_as_removed(core.settings, account_id)) {
    const json::object view = co_await accounts::subscription_accounts_snapshot(**stores);
    const json::value& flow = flow_of(view);
    // Both have to hold: with account a1 removed, a complete flow for a2 or an unfinished one for
    // a1 leaves it refused.
    if (core::json_str(flow, "status") != "complete" || core::json_str(flow, "accountId") != account_id) {
      co_return fail(msg::kAccountRemovedFromVask);
    }
  }

  auto connection = co_await accounts::subscription_connection(**stores, account_id);
  if (!connection) co_return std::unexpected(connection.error());
  const std::string bound_account = connection->subscription_account_id;
  auto checking = net::await_blocking<bool>(
      [&core, &bound_account] { return clients::has_official_chatgpt_login(core, bound_account); });
  const bool served_by_codex_login = co_await std::move(checking);
  // An account that the official login already serves gets no binding here; for others a failed
  // binding ends the call before the settings are touched.
  if (!served_by_codex_login) {
    auto bound = co_await signin::attach_native_auth_binding(**stores, *connection);
    if (!bound) co_return std::unexpected(bound.error());
  }
  clear_routing_marks(*(*stores)->routing, account_id);

  auto saving = net::await_blocking<OperationResult>([&core, &account_id, &connection] {
    return save_changed_settings(core, [&](core::Settings& settings) {
      // The removed entry goes in the same save that adds the connection, so a failed save
      // restores both.
      if (json::array* removed = kept_array(settings, kRemovedKey)) {
        drop_if(*removed, [&](const json::value& entry) { return has_id(entry, account_id); });
      }
      // Connecting again keeps the saved connection as it stands, display name included, instead
      // of overwriting it or adding a second one.
      const bool exists = std::ranges::any_of(settings.connections,
                                              [&](const core::Provider& saved) { return saved.id == connection->id; });
      if (!exists) settings.connections.push_back(*connection);
    });
  });
  co_return co_await std::move(saving);
}

// All or nothing: one element that is not text refuses the whole list, and an empty list gets a
// message of its own. Duplicates pass.
std::expected<std::vector<std::string>, std::string> requested_ids(const json::value& first) {
  if (!first.is_array()) return std::unexpected(std::string(accounts::msg::kInvalidSubscriptionAccount));
  std::vector<std::string> ids;
  for (const json::value& element : first.get_array()) {
    if (!element.is_string()) return std::unexpected(std::string(accounts::msg::kInvalidSubscriptionAccount));
    ids.emplace_back(element.get_string());
  }
  if (ids.empty()) return std::unexpected(std::string(msg::kSelectAccountsToRemove));
  return ids;
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += "、";
    joined += name;
  }
  return joined;
}

// Each removed account replaces its earlier entries with one naming its current
// account key and the sign-in flow of the moment, which the accounts view then hides.
void record_removed(core::Settings& settings, const std::vector<json::object>& accounts, const json::value& flow) {
  json::array removed;
  // Works on a copy of the list, and starts empty when the kept value is missing or not an array.
  if (const json::array* listed = kept_array(settings, kRemovedKey)) removed = *listed;
  const json::value* flow_id = flow.is_object() ? flow.get_object().if_contains("id") : nullptr;
  for (const json::object& account : accounts) {
    const std::string id = core::json_str(json::value(account), "id");
    // Dropping first leaves one entry for each id, so removing an account again refreshes its key
    // and flow.
    drop_if(removed, [&](const json::value& entry) { return has_id(entry, id); });
    // An account known only from a connection has no key here, and null is stored.
    const json::value* key = account.if_contains("accountKey");
    removed.emplace_back(json::object{{"id", id},
                                      {"accountKey", key != nullptr && key->is_string() ? *key : json::value()},
                                      {"flowId", flow_id != nullptr ? *flow_id : json::value()}});
  }
  settings.kept[kRemovedKey] = std::move(removed);
}

// The refusals all come before the first change to the settings, so a refused call leaves them
// untouched; the changes then happen in one piece of blocking work with one save.
net::Awaitable<OperationResult> remove_accounts(CoreCall& call) {
  auto ids = requested_ids(call.first);
  if (!ids) co_return std::unexpected(ids.error());
  auto stores = stores_of(call.core, call.name);
  if (!stores) co_return std::unexpected(stores.error());
  core::Vorna& core = call.core;

  const json::object view = co_await accounts::subscription_accounts_snapshot(**stores);
  const json::value flow = flow_of(view);
  const std::string flow_status = core::json_str(flow, "status");
  // record_removed() stores the id of the current flow, and a sign-in still under way blocks the
  // removal until it has an outcome.
  if (flow_status == "waiting" || flow_status == "exchanging") co_return fail(msg::kFinishSignInBeforeRemoval);

  auto listed = [&](std::string_view id) { return std::ranges::find(*ids, id) != ids->end(); };
  std::vector<json::object> accounts;
  if (const json::array* rows = core::as_array(view.if_contains("accounts"))) {
    for (const json::value& row : *rows) {
      if (row.is_object() && listed(core::json_str(row, "id"))) accounts.push_back(row.get_object());
    }
  }
  for (const std::string& id : *ids) {
    // The account list grows in this loop, so an id given twice and known only from a connection
    // is added once: the second time round it is already collected.
    const bool collected =
        std::ranges::any_of(accounts, [&](const json::object& account) { return has_id(json::value(account), id); });
    if (collected) continue;
    // An account that is gone from its store but that a connection still names.
    const bool referenced = std::ranges::any_of(
        core.settings.connections, [&](const core::Provider& saved) { return saved.subscription_account_id == id; });
    // Neither listed nor named by a connection: the whole removal stops here, even if the other
    // ids are known.
    if (!referenced) co_return fail(msg::kAccountsChanged);
    accounts.push_back(json::object{{"id", id}});
  }

  std::vector<std::string> connection_ids;
  for (const core::Provider& saved : core.settings.connections) {
    // Two kinds of id meet here: the caller names accounts, while the client check and
    // forget_providers() go by the id of the connection.
    if (listed(saved.subscription_account_id)) connection_ids.push_back(saved.id);
  }
  const std::vector<std::string> users = core::clients_using_providers(core, connection_ids, {});
  if (!users.empty()) co_return fail(std::string(msg::kSwitchClientsBeforeRemoval) + joined_names(users));

  auto saving = net::await_blocking<OperationResult>([&] {
    // Three changes share this one copy: the removed entries, the imported records and the
    // connections. A failed save takes all of them back.
    const core::Settings previous = core.settings;
    record_removed(core.settings, accounts, flow);
    if (json::array* imported = kept_array(core.settings, kImportedKey)) {
      drop_if(*imported, [&](const json::value& record) { return listed(core::json_str(record, "id")); });
    }
    core::forget_providers(core, connection_ids);
    if (auto saved = core::save_settings(core); !saved) {
      core.settings = previous;
      return OperationResult(std::unexpected(saved.error()));
    }
    return OperationResult(json::value(connection_view(core)));
  });
  co_return co_await std::move(saving);
}

// A label the user typed: 1 to 80 characters once the white space around it is
// gone, and no control character, which would break the lists that show it.
std::expected<std::string, std::string> checked_label(const json::value& first) {
  const std::string given = core::json_str(first, "label");
  // Trimmed before counting: "  Work  " counts as 4 characters and passes, while a label of spaces
  // only comes to 0 and is refused.
  const std::string label(core::trim_unicode_space(given));
  const std::vector<char32_t> points = core::code_points(label);
  if (points.empty() || points.size() > kMaxLabelCharacters || std::ranges::any_of(points, core::is_control_point)) {
    return std::unexpected(std::string(msg::kInvalidAccountLabel));
  }
  return label;
}

// Relabels the record `id` of a store list, written whole by `save`; memory
// takes the new label only once the store file holds it.
template <typename Record, typename Save>
std::expected<void, std::string> relabel(std::vector<Record>& records, const std::string& id, const std::string& label,
                                         const char* missing, Save save) {
  auto found = std::ranges::find(records, id, &Record::id);
  if (found == records.end()) return std::unexpected(std::string(missing));
  // The change is made on a copy, so a failed save leaves the records as they were. The iterator
  // belongs to the old list; its distance from the start finds the same record in the copy.
  std::vector<Record> changed = records;
  changed[static_cast<std::size_t>(found - records.begin())].label = label;
  if (auto saved = save(changed); !saved) return saved;
  records = std::move(changed);
  return {};
}

// The store chosen by the id's prefix, under that store's own lock.
net::Awaitable<std::expected<void, std::string>> relabel_in_store(accounts::SubscriptionStores& stores,
                                                                  const std::string& id, const std::string& label) {
  using Done = std::expected<void, std::string>;
  accounts::PlatformSignins& signins = *stores.signins;
  if (id.starts_with("cursor-")) {
    auto work = net::await_blocking<Done>([&] {
      // Locked inside the blocking work because a standard mutex must be unlocked by the thread
      // that locked it, which a coroutine resuming elsewhere could not promise.
      std::lock_guard lock(stores.cursor.mutex);
      return relabel(stores.cursor.accounts, id, label, accounts::msg::kCursorMissing,
                     [&](const auto& changed) { return signins.save_cursor_accounts(stores, changed); });
    });
    co_return co_await std::move(work);
  }
  if (id.starts_with("claude-subscription-")) {
    // Awaited rather than blocked on, and held until this function returns, so it covers the copy,
    // the save and the swap in relabel().
    core::CoreLock::Hold hold = co_await stores.claude.lock.lock();
    auto work = net::await_blocking<Done>([&] {
      return relabel(stores.claude.accounts, id, label, accounts::msg::kClaudeMissing,
                     [&](const auto& changed) { return signins.save_claude_accounts(stores, changed); });
    });
    co_return co_await std::move(work);
  }
  if (id.starts_with("copilot-")) {
    core::CoreLock::Hold hold = co_await stores.copilot.lock.lock();
    auto work = net::await_blocking<Done>([&] {
      return relabel(stores.copilot.accounts, id, label, accounts::msg::kCopilotMissing,
                     [&](const auto& changed) { return signins.save_copilot_accounts(stores, changed); });
    });
    co_return co_await std::move(work);
  }
  if (id.starts_with("grok-")) {
    auto work = net::await_blocking<Done>([&] {
      std::lock_guard lock(stores.grok.mutex);
      return relabel(stores.grok.registrations, id, label, accounts::msg::kGrokMissing,
                     [&](const auto& changed) { return signins.save_grok_registrations(stores, changed); });
    });
    co_return co_await std::move(work);
  }
  // Ids with none of the prefixes above are looked up in the vault.
  core::CoreLock::Hold hold = co_await stores.vault_lock.lock();
  auto work = net::await_blocking<Done>([&] {
    return relabel(stores.vault.accounts, id, label, accounts::msg::kAccountMissing, [&](const auto& changed) {
      // save_vault() is given a whole vault, so the new account list goes into a copy that keeps
      // the other fields; the vault in memory changes only in relabel(), after the save.
      accounts::Vault vault = stores.vault;
      vault.accounts = changed;
      return accounts::save_vault(stores.vault_path, vault);
    });
  });
  co_return co_await std::move(work);
}

// The store's record is renamed first and the connection's display name second, so a failure in
// the store leaves the settings alone.
net::Awaitable<OperationResult> rename_account(CoreCall& call) {
  const std::string account_id = core::json_str(call.first, "accountId");
  auto label = checked_label(call.first);
  if (!label) co_return std::unexpected(label.error());
  if (core::is_official_account_id(account_id)) co_return fail(msg::kOfficialLabelFromLogin);
  auto stores = stores_of(call.core, call.name);
  if (!stores) co_return std::unexpected(stores.error());

  auto relabelled = co_await relabel_in_store(**stores, account_id, *label);
  if (!relabelled) co_return std::unexpected(relabelled.error());

  core::Vorna& core = call.core;
  auto saving = net::await_blocking<OperationResult>([&] {
    auto named = std::ranges::find(core.settings.connections, account_id, &core::Provider::subscription_account_id);
    // An account without a connection has no display name to change in the settings, so nothing is
    // saved here and the call still succeeds.
    if (named == core.settings.connections.end()) return OperationResult(json::value(connection_view(core)));
    const std::size_t at = static_cast<std::size_t>(named - core.settings.connections.begin());
    return save_changed_settings(core, [&](core::Settings& settings) { settings.connections[at].display_name = *label; });
  });
  co_return co_await std::move(saving);
}

}  // namespace

// The three coroutines have internal linkage, so other code reaches them through these names.
void add_account_connection_arms(Registries& registries) {
  registries.core.add_arm("connectSubscriptionAccount", connect_account);
  registries.core.add_arm("removeSubscriptionAccounts", remove_accounts);
  registries.core.add_arm("renameSubscriptionAccount", rename_account);
}

}  // namespace qv::operations
