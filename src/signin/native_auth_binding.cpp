/*
 * Builds a binding from a connection's id, account, upstream address and headers, and hands out an
 * access token only while a presented binding still matches. attach_native_auth_binding stores the
 * record in the connection's kept data, and binding_from_json is the strict reader for both stored
 * and presented records. For a token, find_binding_connection compares the presented binding with
 * the stored one, then build_native_auth_binding computes it afresh from the account stores. Both
 * checks run before the token is fetched and again afterwards. Errors travel as strings in
 * std::expected, and the first one ends the work.
 */
#include "signin/native_auth_binding.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <boost/json/string.hpp>

#include "accounts/credentials.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "net/blocking_pool.hpp"
#include "signin/native_auth_messages.hpp"

namespace qv::signin {
namespace {

namespace json = boost::json;

constexpr std::string_view kConnectionId = "connectionId";
constexpr std::string_view kAccountId = "accountId";
constexpr std::string_view kBaseUrl = "baseUrl";
constexpr std::string_view kHeaders = "headers";
constexpr std::string_view kReadRefused = "binding is not an object with exactly its four keys";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The dash is part of the prefix: "official-chatgpt-2" matches, "official-chatgpt2" does not.
bool is_official_account(std::string_view id) { return id == "official-chatgpt" || id.starts_with("official-chatgpt-"); }

// A stable sort on the name, so that the last of repeated names wins.
std::map<std::string, std::string> header_map(net::HttpHeaders list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<std::string, std::string> map;
  // Assignment overwrites where emplace would keep the first value: b=1, a=x, b=2 ends as a=x,
  // b=2. Names are compared byte by byte, so "Accept" and "accept" stay two entries.
  for (auto& [name, value] : list) map[name] = std::move(value);
  return map;
}

}  // namespace

std::expected<Binding, std::string> binding_from_json(const json::value& value) {
  const auto* object = value.if_object();
  // Four members here and all four names found below leave no room for an unknown fifth key.
  if (object == nullptr || object->size() != 4) return fail(kReadRefused);
  const auto* connection = object->if_contains(kConnectionId);
  const auto* account = object->if_contains(kAccountId);
  const auto* base = object->if_contains(kBaseUrl);
  const auto* headers = object->if_contains(kHeaders);
  if (connection == nullptr || account == nullptr || base == nullptr || headers == nullptr) return fail(kReadRefused);
  if (!connection->is_string() || !account->is_string() || !base->is_string() || !headers->is_object()) {
    return fail(kReadRefused);
  }
  Binding binding{std::string(connection->get_string()), std::string(account->get_string()),
                  std::string(base->get_string()), {}};
  // An empty headers object is accepted, but a single value that is not a string refuses the whole
  // binding.
  for (const auto& member : headers->get_object()) {
    if (!member.value().is_string()) return fail(kReadRefused);
    binding.headers.emplace(std::string(member.key()), std::string(member.value().get_string()));
  }
  return binding;
}

// Repeated keys have to be caught while the text is parsed, because binding_from_json sees only
// the finished value and could not tell that "accountId" had been given twice.
std::expected<Binding, std::string> parse_binding(std::string_view text) {
  auto parsed = core::parse_json(text, core::JsonLimits{.reject_duplicate_keys = true});
  if (!parsed) return std::unexpected(parsed.error());
  return binding_from_json(*parsed);
}

std::string binding_record_text(const Binding& binding) {
  // Written by hand because dynamic objects would sort the record's keys.
  json::object headers;
  for (const auto& [name, value] : binding.headers) headers[name] = value;
  std::string text = "{\"connectionId\":";
  // Each value goes through write_json, so quotes and backslashes inside it are escaped; only the
  // fixed keys and punctuation are literal text.
  text += core::write_json(json::value(binding.connection_id));
  text += ",\"accountId\":";
  text += core::write_json(json::value(binding.account_id));
  text += ",\"baseUrl\":";
  text += core::write_json(json::value(binding.base_url));
  text += ",\"headers\":";
  text += core::write_json(headers);
  text += '}';
  return text;
}

// Must produce exactly the four members binding_from_json demands. A new field needs a change
// here, in binding_record_text and in the reader's size check, or stored records stop being
// readable.
json::object binding_to_json(const Binding& binding) {
  json::object headers;
  for (const auto& [name, value] : binding.headers) headers[name] = value;
  return json::object{{kAccountId, binding.account_id},
                      {kBaseUrl, binding.base_url},
                      {kConnectionId, binding.connection_id},
                      {kHeaders, std::move(headers)}};
}

// Works by exclusion: an id that is not empty and has neither prefix counts as supported, so a new
// kind of account without native authentication has to be ruled out here.
bool is_native_auth_platform(std::string_view id) {
  return !id.empty() && !id.starts_with("cursor-") && !id.starts_with("claude-subscription-");
}

bool token_is_usable(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  return std::none_of(token.begin(), token.end(), [](char c) {
    // Plain char may be signed, and byte 0xE9 would then be negative and fall under the 0x20 test;
    // as unsigned it is 233 and passes.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

// The connection is taken by value so that the coroutine owns it across its suspensions; the
// stores are a reference and must outlive it.
net::Awaitable<std::expected<Binding, std::string>> build_native_auth_binding(accounts::SubscriptionStores& context,
                                                                              core::Provider connection) {
  const std::string account = connection.subscription_account_id;
  if (!is_native_auth_platform(account)) co_return fail(msg::kNoNativeAuth);
  auto base = co_await accounts::subscription_upstream_base(context, account);
  if (!base) co_return std::unexpected(std::move(base.error()));
  std::string base_url = std::move(*base);
  // Trailing slashes go first so that exactly one joins the suffix: "x/y//" becomes "x/y/codex".
  // Other accounts keep their address untouched. Bindings compare this string exactly, so changing
  // the rule invalidates records already stored.
  if (is_official_account(account)) {
    while (base_url.ends_with('/')) base_url.pop_back();
    base_url += "/codex";
  }
  auto list = co_await accounts::subscription_platform_headers(context, account);
  if (!list) co_return std::unexpected(std::move(list.error()));
  co_return Binding{connection.id, account, std::move(base_url), header_map(std::move(*list))};
}

// An account without native authentication counts as success and leaves kept as it was. A failed
// build changes nothing either, since the assignment comes last.
net::Awaitable<std::expected<void, std::string>> attach_native_auth_binding(accounts::SubscriptionStores& context,
                                                                            core::Provider& connection) {
  if (!is_native_auth_platform(connection.subscription_account_id)) co_return std::expected<void, std::string>{};
  auto binding = co_await build_native_auth_binding(context, connection);
  if (!binding) co_return std::unexpected(std::move(binding.error()));
  connection.kept[kBindingKey] = binding_to_json(*binding);
  co_return std::expected<void, std::string>{};
}

std::expected<Binding, std::string> read_native_auth_binding(const json::object& kept) {
  const auto* stored = kept.if_contains(kBindingKey);
  if (stored == nullptr) return fail(msg::kBindingMissing);
  auto binding = binding_from_json(*stored);
  if (!binding) return fail(msg::kBindingInvalid);
  return binding;
}

// Compares identity only, without the account stores, so a changed address or header goes
// unnoticed here. Kept data copied to a connection with another id does not match.
bool binding_matches_connection(const core::Provider& connection) {
  if (!is_native_auth_platform(connection.subscription_account_id)) return false;
  auto binding = read_native_auth_binding(connection.kept);
  return binding && binding->connection_id == connection.id &&
         binding->account_id == connection.subscription_account_id;
}

std::expected<core::Provider, std::string> find_binding_connection(const fs::path& root, const Binding& binding) {
  auto raw = core::read_regular_file(root / "settings.json", core::kCap64MiB);
  if (!raw) return std::unexpected(std::move(raw.error()));
  // The result has two layers: the outer one carries a read error, while an empty inner one means
  // there is no file.
  if (!*raw) return fail(msg::kSettingsAbsent);
  auto parsed = core::parse_json(**raw);
  if (!parsed) return fail(msg::kSettingsDamaged);
  auto settings = core::deserialize_settings(*parsed);
  if (!settings) return fail(msg::kSettingsDamaged);
  auto found = std::find_if(settings->connections.begin(), settings->connections.end(),
                            [&](const core::Provider& p) { return p.id == binding.connection_id; });
  if (found == settings->connections.end()) return fail(msg::kConnectionRemoved);
  auto stored = read_native_auth_binding(found->kept);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The record and the live account field can drift apart: if the record and the caller both say
  // account "a" but the connection now uses "b", the records are equal and only the second test
  // refuses.
  if (*stored != binding || found->subscription_account_id != binding.account_id) return fail(msg::kConnectionChanged);
  return std::move(*found);
}

namespace {

// settings.json is read on the blocking pool, never on a network thread.
net::Awaitable<std::expected<core::Provider, std::string>> find_off_network(fs::path root, Binding binding) {
  // A named work object: the compiler mishandles a temporary one inside co_await.
  std::function<std::expected<core::Provider, std::string>()> work = [root = std::move(root),
                                                                      binding = std::move(binding)] {
    return find_binding_connection(root, binding);
  };
  auto found = co_await net::await_blocking(std::move(work));
  co_return found;
}

}  // namespace

net::Awaitable<std::expected<std::string, std::string>> native_auth_token_for_binding(
    fs::path root, accounts::SubscriptionStores& context, Binding binding) {
  auto connection = co_await find_off_network(root, binding);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto current = co_await build_native_auth_binding(context, *connection);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // Nothing has asked for a token yet, so a stale binding ends here without causing a refresh.
  if (*current != binding) co_return fail(msg::kBindingChangedBefore);

  auto token = co_await accounts::subscription_access_token(context, binding.account_id);
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto list = co_await accounts::subscription_request_headers(context, binding.account_id, *token);
  if (!list) co_return std::unexpected(std::move(list.error()));
  // header_map puts both sides in the same form, so a different order in the list is not taken for
  // a change.
  if (header_map(std::move(*list)) != binding.headers) co_return fail(msg::kBindingChangedAfter);

  // settings.json may have changed while the token was refreshed.
  connection = co_await find_off_network(root, binding);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // The reread above covers settings.json; this rebuild covers the account stores, whose address
  // or headers may also have moved during the refresh.
  current = co_await build_native_auth_binding(context, *connection);
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (*current != binding) co_return fail(msg::kBindingChangedAfter);

  // Tested last, so a changed binding is reported ahead of a malformed token.
  if (!token_is_usable(*token)) co_return fail(msg::kTokenUnusable);
  co_return std::move(*token);
}

}  // namespace qv::signin
