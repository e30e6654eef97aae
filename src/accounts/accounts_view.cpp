/*
 * Builds one JSON view of the subscription accounts from the Vault, the sign-in services and the
 * disk. Rows are gathered source by source, then filtered by settings.json, and those that stay
 * get their routing state. The order matters: imported API rows are compared with the rows
 * gathered before them, and the routing keys go on after the filter. A failed disk read leaves its
 * part empty instead of ending the build.
 */
#include "accounts/accounts_view.hpp"

#include <mutex>

#include <boost/json/array.hpp>

#include "accounts/account_kind.hpp"
#include "accounts/imported_accounts.hpp"
#include "accounts/routing_policy.hpp"
#include "accounts/subscription_stores.hpp"
#include "core/clock.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "net/blocking_pool.hpp"

namespace qv::accounts {
namespace json = boost::json;

namespace {

constexpr std::string_view kSettingsFile = "settings.json";
// Compared with <= for quotas, while the limit for details below is compared with <, so in whole
// seconds both accept an age of 299 and refuse 300.
constexpr std::uint64_t kFreshQuotaSecs = 299;
constexpr std::uint64_t kFreshDetailsSecs = 300;

// A missing key and a value of another type both give an empty string.
std::string text_of(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

// A flow in progress or just ended wins over the stored failure of an earlier sign-in; with
// neither, the result is null.
json::value chatgpt_flow(const Vault& vault, const std::optional<LoginFlow>& flow) {
  if (flow) {
    return json::object{{"id", flow->id},
                        {"platform", "chatgpt"},
                        {"status", flow->status},
                        {"error", flow->error},
                        {"accountId", flow->accountId}};
  }
  if (!vault.lastLoginFailure) return nullptr;
  return json::object{{"id", vault.lastLoginFailure->id},
                      {"platform", "chatgpt"},
                      {"status", "failed"},
                      {"error", vault.lastLoginFailure->error}};
}

void append_rows(json::array& accounts, const json::object& snapshot) {
  if (const json::array* rows = core::as_array(snapshot.if_contains("accounts"))) {
    for (const json::value& row : *rows) accounts.push_back(row);
  }
}

json::value member_or_null(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr ? *value : json::value(nullptr);
}

// What the view reads from disk: settings.json and the imported API accounts'
// rows, each of which re-reads its source.
struct DiskPart {
  // Stays null when the file cannot be read or parsed, and is_visible_account() then finds no list
  // that could hide a row.
  json::value settings;
  std::vector<json::object> imported;
  // Runs parallel to imported: the same index means the same account. The two are filled together
  // and must stay equal in length.
  std::vector<std::string> imported_identities;
};

// Does blocking file work, so subscription_accounts_snapshot() runs it on the blocking pool.
DiskPart read_disk_part(const SubscriptionStores& stores) {
  DiskPart part;
  if (auto records = read_imported_accounts(stores.data_root)) {
    for (const ImportedRegistration& record : *records) {
      if (record.kind != "api") continue;
      part.imported_identities.push_back(record.identity);
      part.imported.push_back(imported_account_view(record, stores.data_root, stores.isolated));
    }
  }
  auto content = core::read_regular_file(stores.data_root / kSettingsFile, core::kCap64MiB);
  // The read can fail, or succeed without content; both levels are tested before the text is
  // parsed.
  if (content && *content) {
    if (auto parsed = core::parse_json(**content)) part.settings = std::move(*parsed);
  }
  return part;
}

// Decides whether stored usage details still describe the login in this row. The account key must
// match, so details of a login since replaced under the same id are refused. With now at 1000, a
// checkedAt of 701 passes, 700 is too old and 1001 lies in the future.
bool official_details_usable(const json::object& details, const json::object& row, std::uint64_t now) {
  if (member_or_null(details, "accountKey") != member_or_null(row, "accountKey")) return false;
  auto checked = core::as_unsigned(details.if_contains("checkedAt"));
  if (!checked || *checked > now || now - *checked >= kFreshDetailsSecs) return false;
  if (const json::array* windows = core::as_array(details.if_contains("windows"))) {
    for (const json::value& window : *windows) {
      auto resets = core::as_unsigned(core::member(window, "resetsAt"));
      // One window that has already reset makes the whole set stale, as its figures belong to the
      // period before.
      if (resets && *resets <= now) return false;
    }
  }
  return true;
}

// Expects the caller to hold state_mutex, since it reads several maps of the routing state that
// have to fit together.
void add_account_routing(const RoutingState& state, json::object& row, std::uint64_t now) {
  const std::string id = text_of(row, "id");
  auto active = state.activeRequests.find(id);
  row["activeRequests"] = active == state.activeRequests.end() ? 0 : active->second;
  const bool official = account_platform(id) == "chatgpt-official";
  bool details_usable = false;
  if (auto details = state.usageDetails.find(id); details != state.usageDetails.end()) {
    // Only official details are tested for age and account key; those of other kinds are shown as
    // stored.
    details_usable = !official || official_details_usable(details->second, row, now);
    if (details_usable) {
      row["quotaDetails"] = details->second;
      row["quotaCached"] = core::is_true(details->second.if_contains("cached"));
    }
  }
  if (auto error = state.quotaErrors.find(id); error != state.quotaErrors.end()) row["quotaError"] = error->second;
  if (auto cooldown = state.cooldowns.find(id); cooldown != state.cooldowns.end() && cooldown->second.until > now) {
    row["cooldownUntil"] = cooldown->second.until;
    row["routingStatus"] = cooldown->second.reason;
  }
  if (auto snapshot = state.snapshots.find(id); snapshot != state.snapshots.end()) {
    const QuotaSnapshot& quota = snapshot->second;
    // A check time ahead of the clock counts as age 0; subtracting it would wrap the unsigned
    // value to a huge age.
    const std::uint64_t age = quota.checkedAt > now ? 0 : now - quota.checkedAt;
    // An official quota is shown only along with usable details, because the key comparison made
    // there is what ties it to the current login. A resetsAt of 0 passes the reset test, while
    // another value must lie in the future.
    if ((!official || details_usable) && age <= kFreshQuotaSecs && (quota.resetsAt > now || quota.resetsAt == 0)) {
      row["quota"] = json::object{{"remainingPercent", quota.remainingPercent},
                                  {"resetsAt", quota.resetsAt},
                                  {"checkedAt", quota.checkedAt}};
    }
  }
}

}  // namespace

std::optional<json::object> vault_account_view(const Account& account) {
  if (account.refresh.empty()) return std::nullopt;
  return json::object{{"id", account.id},
                      {"label", account.label},
                      {"email", account.email},
                      {"platform", "chatgpt"},
                      {"authKind", "api"},
                      {"accountKey", account_key(account.subject, account.email, account.chatgptAccountId)},
                      {"status", account.needsLogin ? "signed-out" : "connected"}};
}

// Connections are searched first, so a saved connection wins over a removal entry for the same
// account. A removal needs both id and account key to match: a different login that later takes
// the same id stays visible.
bool is_visible_account(const json::value& settings, const json::object& row) {
  const json::value id = member_or_null(row, "id");
  if (const json::array* connections = core::as_array(core::member(settings, "connections"))) {
    for (const json::value& connection : *connections) {
      if (core::value_or_null(core::member(connection, "subscriptionAccountId")) == id) return true;
    }
  }
  if (const json::array* removed = core::as_array(core::member(settings, "removedSubscriptionAccounts"))) {
    const std::string key = text_of(row, "accountKey");
    for (const json::value& entry : *removed) {
      if (core::value_or_null(core::member(entry, "id")) == id && core::json_str(entry, "accountKey") == key) {
        return false;
      }
    }
  }
  return true;
}

void add_routing_view(RoutingShared& shared, json::object& view, std::uint64_t now) {
  // Both locks are held for the whole update, policies before state. Code that needs both must
  // take them in this order, or two threads can block each other.
  std::lock_guard policies_lock(shared.policies_mutex);
  std::lock_guard state_lock(shared.state_mutex);
  json::object routing;
  for (std::string_view platform : kRoutingPlatforms) {
    auto stored = shared.policies.find(platform);
    // A platform without a stored policy is listed with the default one, so the view has an entry
    // for each kind.
    routing[platform] = policy_to_json(stored == shared.policies.end() ? Policy{} : stored->second);
  }
  view["routing"] = std::move(routing);
  if (json::array* accounts = view["accounts"].if_array()) {
    for (json::value& row : *accounts) {
      if (row.is_object()) add_account_routing(shared.state, row.get_object(), now);
    }
  }
}

net::Awaitable<json::object> subscription_accounts_snapshot(SubscriptionStores& stores) {
  json::array accounts;
  json::value oauth_flow;
  {
    // The block ends the hold before the sign-in services are awaited below. The flow is copied
    // out inside it, as the Vault and login_flow may change once the lock is free.
    core::CoreLock::Hold hold = co_await stores.vault_lock.lock();
    for (const Account& account : stores.vault.accounts) {
      if (auto row = vault_account_view(account)) accounts.emplace_back(std::move(*row));
    }
    oauth_flow = chatgpt_flow(stores.vault, stores.login_flow);
  }

  PlatformSignins& signins = *stores.signins;
  const json::object official = co_await signins.official_accounts_snapshot(stores);
  append_rows(accounts, official);

  auto reading = net::await_blocking<DiskPart>([&stores] { return read_disk_part(stores); });
  DiskPart disk = co_await std::move(reading);
  // An imported login is dropped when its identity equals the account key of a row already
  // present, so a Vault, official or earlier imported row wins. The rows of the other platforms
  // come after this loop and take no part in the comparison.
  for (std::size_t index = 0; index < disk.imported.size(); ++index) {
    const json::value identity(disk.imported_identities[index]);
    const bool known = std::ranges::any_of(accounts, [&identity](const json::value& row) {
      return core::value_or_null(core::member(row, "accountKey")) == identity;
    });
    if (!known) accounts.emplace_back(std::move(disk.imported[index]));
  }

  const json::object grok = co_await signins.grok_accounts_snapshot(stores);
  const json::object claude = co_await signins.claude_accounts_snapshot(stores);
  const json::object copilot = co_await signins.copilot_accounts_snapshot(stores);
  const json::object cursor = co_await signins.cursor_accounts_snapshot(stores);
  for (const json::object* snapshot : {&grok, &claude, &copilot, &cursor}) append_rows(accounts, *snapshot);

  std::string platform;
  {
    std::lock_guard lock(stores.login_platform_mutex);
    platform = stores.login_platform;
  }
  // The ChatGPT flow is the default and stays for a platform name that none of the branches below
  // knows.
  json::value flow = oauth_flow;
  if (platform == "chatgpt-official") flow = member_or_null(official, "flow");
  else if (platform == "cursor") flow = member_or_null(cursor, "flow");
  else if (platform == "grok") flow = member_or_null(grok, "flow");
  else if (platform == "copilot") flow = member_or_null(copilot, "flow");
  else if (platform == "claude") flow = member_or_null(claude, "flow");

  json::array visible;
  for (json::value& row : accounts) {
    if (!row.is_object() || is_visible_account(disk.settings, row.get_object())) visible.push_back(std::move(row));
  }

  // A finished sign-in is not reported once its account has been removed. The flow id must match
  // too: if flow "a" led to the removed account, a new flow "b" for the same account is still
  // shown.
  if (core::json_str(flow, "status") == "complete") {
    if (const json::array* removed = core::as_array(core::member(disk.settings, "removedSubscriptionAccounts"))) {
      const json::value flow_account = core::member_or_null(flow, "accountId");
      const json::value flow_id = core::member_or_null(flow, "id");
      for (const json::value& entry : *removed) {
        if (core::member_or_null(entry, "id") == flow_account && core::member_or_null(entry, "flowId") == flow_id) {
          flow = nullptr;
          break;
        }
      }
    }
  }

  json::object view{{"accounts", std::move(visible)},
                    {"flow", std::move(flow)},
                    {"grokInstalled", member_or_null(grok, "installed")},
                    {"claudeInstalled", member_or_null(claude, "installed")},
                    {"officialLoginInstalled", member_or_null(official, "installed")}};
  // Runs on the filtered rows with one reading of the clock, so freshness and cooldowns are judged
  // at the same moment for each account.
  add_routing_view(*stores.routing, view, core::now_unix_secs());
  co_return view;
}

}  // namespace qv::accounts
