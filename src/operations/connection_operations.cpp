/*
 * Answers the page's connection requests: list, save, remove, and ask which clients a removal
 * would hit. A save turns the form into checked values, builds a record, puts it into the
 * in-memory settings, writes them to disk and afterwards updates clients that connect directly; a
 * failed write puts the earlier settings back. Save and removal both end in the view the listing
 * gives. The handlers change the shared core state without taking its lock, which the caller must
 * already hold.
 */
#include "operations/connection_operations.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "accounts/imported_accounts.hpp"
#include "accounts/subscription_stores.hpp"
#include "clients/client_route_lookup.hpp"
#include "core/client_routes.hpp"
#include "core/connection_view.hpp"
#include "core/json_access.hpp"
#include "core/running_gateway.hpp"
#include "core/settings.hpp"
#include "core/sha256.hpp"
#include "core/url_helper.hpp"
#include "core/utf8.hpp"
#include "operations/messages.hpp"
#include "platform/text.hpp"
#include "signin/native_auth_binding.hpp"

namespace qv::operations {
namespace json = boost::json;

namespace {

constexpr std::size_t kMaxNameCharacters = 80;
constexpr std::size_t kMaxIdBytes = 64;
constexpr std::array<std::string_view, 4> kAdapters = {"responses", "auto", "chat-completions", "anthropic-messages"};
constexpr std::array<std::string_view, 3> kApiFormats = {"responses", "chat-completions", "anthropic-messages"};
// Ids of this shape belong to the subscription accounts, the configuration import
// and the client routes; a page-given id may not pose as one of them.
constexpr std::array<std::string_view, 3> kForeignIdPrefixes = {"subscription-", "import-", "client-"};

OperationResult fail(std::string text) { return std::unexpected(std::move(text)); }

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& allowed, std::string_view value) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

const core::Provider* find_connection(const core::Vorna& core, std::string_view id) {
  for (const core::Provider& connection : core.settings.connections) {
    if (connection.id == id) return &connection;
  }
  return nullptr;
}

// Length is counted in code points, not bytes: 80 three-byte characters pass although they take
// 240 bytes. A missing name becomes empty, has no visible character and is refused. The text is
// returned as typed, without trimming.
std::expected<std::string, std::string> checked_name(const json::value& form) {
  const std::string name(core::as_string(core::member(form, "displayName")).value_or(""));
  const std::vector<char32_t> points = core::code_points(name);
  const bool has_visible = !std::all_of(points.begin(), points.end(), core::is_unicode_white_space);
  const bool has_control = std::any_of(points.begin(), points.end(), core::is_control_point);
  if (!has_visible || has_control || points.size() > kMaxNameCharacters) {
    return std::unexpected(std::string(msg::kInvalidConnectionName));
  }
  return name;
}

std::expected<std::string, std::string> checked_base_url(const json::value& form) {
  std::string base(core::as_string(core::member(form, "baseUrl")).value_or(""));
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto parsed = core::parse_uri_strict(base);
  if (!parsed) return std::unexpected(parsed.error().message());
  const std::string scheme = platform::lower_ascii(parsed->scheme());
  // An address without a host names no service to send the key to.
  if ((scheme != "http" && scheme != "https") || !parsed->has_authority() || parsed->encoded_host().empty() ||
      parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) {
    return std::unexpected(std::string(msg::kInvalidApiAddress));
  }
  return base;
}

// What may stand as the id of a connection that is not saved yet.
bool is_acceptable_new_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  // Only ASCII passes, so the byte limit above is also a character limit.
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) return false;
  }
  // The hyphen is part of each prefix: "import-1" is refused while "important" passes.
  return std::none_of(kForeignIdPrefixes.begin(), kForeignIdPrefixes.end(),
                      [&](std::string_view prefix) { return id.starts_with(prefix); });
}

bool is_plain_word(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::expected<std::string, std::string> checked_id(const core::Vorna& core, const json::value& form,
                                                   const std::string& name) {
  const std::string given(core::as_string(core::member(form, "id")).value_or(""));
  if (given.empty()) return connection_id_from_name(core, name);
  // The shape rules apply to ids that are not saved yet. An id that matches a saved connection
  // means an edit and is accepted as it stands, even with a reserved prefix.
  if (find_connection(core, given) == nullptr && !is_acceptable_new_id(given)) {
    return std::unexpected(std::string(msg::kInvalidConnectionId));
  }
  return given;
}

bool is_private_ipv4(std::uint32_t address) {
  const auto octet = [address](int index) { return (address >> (8 * (3 - index))) & 0xFF; };
  return octet(0) == 127 || octet(0) == 10 || (octet(0) == 172 && (octet(1) & 0xF0) == 16) ||
         (octet(0) == 192 && octet(1) == 168) || (octet(0) == 169 && octet(1) == 254);
}

std::vector<std::string> chatgpt_accounts_with_refresh_token(const core::Vorna& core) {
  std::vector<std::string> ids;
  if (!core.subscription_stores) return ids;
  accounts::SubscriptionStores& stores = *core.subscription_stores;
  // The vault has a lock of its own, taken here while the caller holds the core lock; taking the
  // two in the opposite order elsewhere could deadlock.
  auto hold = stores.vault_lock.lock_blocking();
  for (const accounts::Account& account : stores.vault.accounts) {
    if (!account.refresh.empty()) ids.push_back(account.id);
  }
  return ids;
}

core::AccountAnswers account_answers(const core::Vorna& core) {
  core::AccountAnswers answers;
  if (auto imported = accounts::read_imported_accounts(core.data_root)) {
    std::vector<std::string> ids;
    for (const auto& registration : *imported) ids.push_back(registration.id);
    answers.imported_accounts = std::move(ids);
  } else {
    // An unreadable import list does not stop the view: its error travels inside the answers in
    // place of the ids, and the other answers are still filled in.
    answers.imported_accounts = std::unexpected(imported.error());
  }
  answers.chatgpt_accounts_with_refresh_token = chatgpt_accounts_with_refresh_token(core);
  for (const core::Provider& connection : core.settings.connections) {
    const std::string& account = connection.subscription_account_id;
    if (core::is_official_account_id(account) && clients::has_official_chatgpt_login(core, account)) {
      answers.official_chatgpt_logins.push_back(account);
    }
  }
  return answers;
}

// Starts from a blank record, so a field that is neither read from the form nor copied from
// `existing` falls back to its default on an edit; a new provider field needs a line here to
// survive one. The key comes from the form alone: without bearerToken an empty one is saved.
core::Provider build_record(const core::Provider* existing, const json::value& form, std::string id, std::string name,
                            std::string base_url, std::string adapter) {
  core::Provider record;
  record.id = std::move(id);
  record.codex_provider_id = existing != nullptr && !existing->codex_provider_id.empty() ? existing->codex_provider_id
                                                                                          : record.id;
  record.display_name = std::move(name);
  record.base_url = std::move(base_url);
  record.bearer_token = std::string(core::as_string(core::member(form, "bearerToken")).value_or(""));
  record.provider_preset = std::string(core::as_string(core::member(form, "providerPreset")).value_or("custom"));
  // A known format in the form wins, then a concrete adapter, then the saved format or
  // "responses". With no format given, adapter "chat-completions" yields "chat-completions";
  // adapter "auto" keeps a saved "anthropic-messages" and gives a new connection "responses".
  const std::string format(core::as_string(core::member(form, "codexApiFormat")).value_or(""));
  if (one_of(kApiFormats, format)) {
    record.codex_api_format = format;
  } else if (adapter != "auto") {
    record.codex_api_format = adapter;
  } else {
    record.codex_api_format =
        existing != nullptr && !existing->codex_api_format.empty() ? existing->codex_api_format : "responses";
  }
  record.adapter = std::move(adapter);
  // A model sent as an empty string clears the saved one; leaving the member out keeps it.
  if (auto model = core::as_string(core::member(form, "codexModel"))) {
    record.codex_model = std::string(*model);
  } else if (existing != nullptr) {
    record.codex_model = existing->codex_model;
  }
  if (existing != nullptr) {
    record.claude_models = existing->claude_models;
    record.kept = existing->kept;
    record.codex_context_window = existing->codex_context_window;
  } else {
    record.claude_models = json::object{{"fable", ""}, {"opus", ""}, {"sonnet", ""}, {"haiku", ""}};
  }
  return record;
}

// The clients that use the connection directly keep copies of its address and
// key; while the gateway runs they go through it and keep nothing to rewrite.
std::expected<void, std::string> rewrite_clients_of(core::Vorna& core,
                                                    const core::Provider& connection) {
  if (core::gateway_running(core)) return {};
  const core::ClientRewriteHooks& hooks = *core.client_rewrites;
  if (core::as_string(core::member(core.settings.selected, "claude")) == connection.id) {
    if (auto done = hooks.apply_claude_direct_config(core, connection); !done) return done;
    if (auto done = hooks.refresh_claude_desktop_sync(core); !done) return done;
  }
  const json::value* routes = core.settings.kept.if_contains("clientRoutes");
  if (routes != nullptr && core::as_string(core::at_path(*routes, {"vscode", "providerId"})) == connection.id) {
    if (auto done = hooks.sync_copilot_direct_routes(core, connection); !done) return done;
  }
  return {};
}

// The form checks and the subscription refusal come before the first change, so a refused form
// leaves the settings as they were. The page hears about the first failure alone, in the order
// name, address, adapter, id.
OperationResult save_provider(core::Vorna& core, const json::value& form) {
  auto name = checked_name(form);
  if (!name) return fail(name.error());
  auto base_url = checked_base_url(form);
  if (!base_url) return fail(base_url.error());
  const std::string adapter(core::as_string(core::member(form, "adapter")).value_or(""));
  if (!one_of(kAdapters, adapter)) return fail(msg::kInvalidAdapter);
  auto id = checked_id(core, form, *name);
  if (!id) return fail(id.error());

  // Read for the last time by build_record: the push_back below may move the elements it points
  // to.
  const core::Provider* existing = find_connection(core, *id);
  if (existing != nullptr && !existing->subscription_account_id.empty()) return fail(msg::kManageSubscriptionElsewhere);
  core::Provider record = build_record(existing, form, *id, std::move(*name), std::move(*base_url), adapter);

  const std::vector<core::Provider> previous = core.settings.connections;
  auto& connections = core.settings.connections;
  auto place = std::find_if(connections.begin(), connections.end(),
                            [&](const core::Provider& connection) { return connection.id == record.id; });
  if (place != connections.end()) {
    *place = record;
  } else {
    connections.push_back(record);
  }
  if (auto saved = core::save_settings(core); !saved) {
    // The page keeps its form; the core keeps what settings.json still holds.
    core.settings.connections = previous;
    return fail(saved.error());
  }
  // By now the connection is on disk and in memory. An error from a client's rewrite is reported,
  // but the saved connection stays.
  if (auto rewritten = rewrite_clients_of(core, record); !rewritten) return fail(rewritten.error());

  json::object view = connection_view(core);
  if (sends_key_in_clear(record.base_url)) view["warning"] = msg::kClearTextAddress;
  return json::value(std::move(view));
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += "、";
    text += name;
  }
  return text;
}

OperationResult delete_provider(core::Vorna& core, core::Subsystems& above, const json::value& first) {
  if (!first.is_string()) return fail(msg::kInvalidConnection);
  const std::string id(first.get_string());
  const std::vector<std::string> users = core::clients_using_providers(core, {id}, {});
  if (!users.empty()) return fail(std::string(msg::kSwitchClientsBeforeRemoval) + joined_names(users));

  // Keeps the whole settings, not just the connection list, so that whatever forget_providers
  // changes in them is undone when the save fails.
  const core::Settings previous = core.settings;
  core::forget_providers(core, {id});
  if (auto saved = core::save_settings(core); !saved) {
    core.settings = previous;
    return fail(saved.error());
  }
  if (core::gateway_running(core)) above.sync_service_switching(core);
  return json::value(connection_view(core));
}

// One wrong element refuses the whole list with the same message as a missing or non-array value;
// an empty array gives an empty list.
std::expected<std::vector<std::string>, std::string> text_list(const json::value* value, const char* mismatch) {
  std::vector<std::string> texts;
  if (value == nullptr || !value->is_array()) return std::unexpected(std::string(mismatch));
  for (const json::value& element : value->get_array()) {
    if (!element.is_string()) return std::unexpected(std::string(mismatch));
    texts.emplace_back(element.get_string());
  }
  return texts;
}

// Looks up the affected clients and removes nothing. providerIds is required, while accountIds may
// be left out and then counts as empty; present with the wrong type it is refused.
OperationResult configuration_removal_impact(const core::Vorna& core, const json::value& first) {
  auto provider_ids = text_list(core::member(first, "providerIds"), msg::kRemovalProviderIdsType);
  if (!provider_ids) return fail(provider_ids.error());
  std::vector<std::string> account_ids;
  if (const json::value* accounts = core::member(first, "accountIds")) {
    auto listed = text_list(accounts, msg::kRemovalAccountIdsType);
    if (!listed) return fail(listed.error());
    account_ids = std::move(*listed);
  }
  json::array names;
  for (std::string& name : core::clients_using_providers(core, *provider_ids, account_ids)) {
    names.emplace_back(std::move(name));
  }
  return json::value(std::move(names));
}

}  // namespace

// "work" becomes "work", then "work-2" and "work-3" while the earlier ones are saved; "My API" has
// a space and becomes "provider-" plus 12 hex digits. The digest is taken from the name as typed,
// so the same name leads to the same base again.
std::string connection_id_from_name(const core::Vorna& core, const std::string& name) {
  const std::string lower = platform::lower_ascii(name);
  std::string base;
  // The two reserved words are matched whatever their case. The last test also sends names such as
  // "client-a" to the digest, since their prefix is reserved.
  if (is_plain_word(name) && lower != "openai" && lower != "qel_vask" && is_acceptable_new_id(name)) {
    base = name;
  } else {
    base = "provider-" + core::sha256_hex(name).substr(0, 12);
  }
  std::string id = base;
  for (int suffix = 2; find_connection(core, id) != nullptr; ++suffix) id = base + "-" + std::to_string(suffix);
  return id;
}

// Judges the written address alone. It answers false for https and also for text that does not
// parse, so false does not mean a valid address; save_provider has checked that before asking.
bool sends_key_in_clear(const std::string& base_url) {
  auto parsed = core::parse_uri_strict(base_url);
  if (!parsed || platform::lower_ascii(parsed->scheme()) != "http") return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return !is_private_ipv4(parsed->host_ipv4_address().to_uint());
    case boost::urls::host_type::ipv6: {
      const auto address = parsed->host_ipv6_address();
      const auto bytes = address.to_bytes();
      if (address.is_loopback()) return false;
      if (address.is_v4_mapped()) {
        const std::uint32_t v4 = (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
                                 (std::uint32_t{bytes[14]} << 8) | std::uint32_t{bytes[15]};
        return !is_private_ipv4(v4);
      }
      // The mask drops the lowest bit, so first bytes 0xFC and 0xFD both match (fc00::/7).
      const bool unique_local = (bytes[0] & 0xFE) == 0xFC;
      // Ten leading bits are compared (fe80::/10): a second byte from 0x80 to 0xBF matches, 0xC0
      // does not.
      const bool link_local = bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
      return !unique_local && !link_local;
    }
    case boost::urls::host_type::name: {
      // Names are not resolved: one that leads to a private address still counts as outside.
      // Trailing dots are dropped, so "localhost." matches, and the dot in ".localhost" keeps
      // "mylocalhost" from matching.
      std::string host = platform::lower_ascii(parsed->host());
      while (!host.empty() && host.back() == '.') host.pop_back();
      return host != "localhost" && !host.ends_with(".localhost");
    }
    default:
      // Host forms without a range test here count as outside, so the warning is shown rather than
      // left out.
      return true;
  }
}

json::object connection_view(core::Vorna& core) {
  json::object view = core::codex_native_official_state(core, account_answers(core));
  // Whether the connection's native sign-in binding still names it and its account.
  if (json::value* listed = view.if_contains("connections"); listed != nullptr && listed->is_array()) {
    for (json::value& entry : listed->get_array()) {
      if (!entry.is_object() || !entry.get_object().contains("codexNativeAuth")) continue;
      // A listed entry may have no saved connection behind it; it then gets false.
      const core::Provider* connection = find_connection(core, core::json_str(entry, "id"));
      entry.get_object()["codexNativeAuth"] =
          connection != nullptr && signin::binding_matches_connection(*connection);
    }
  }
  return view;
}

// The dispatcher looks arms up by these exact names and answers an unknown one as unsupported, so
// renaming one here breaks the page's call.
void add_connection_arms(Registries& registries) {
  auto& arms = registries.core;
  arms.add_arm("getProviders", blocking_arm([](CoreCall& call) -> OperationResult {
                 return json::value(connection_view(call.core));
               }));
  arms.add_arm("saveProvider",
               blocking_arm([](CoreCall& call) { return save_provider(call.core, call.first); }));
  arms.add_arm("deleteProvider",
               blocking_arm([](CoreCall& call) { return delete_provider(call.core, call.above, call.first); }));
  arms.add_arm("getConfigurationRemovalImpact",
               blocking_arm([](CoreCall& call) { return configuration_removal_impact(call.core, call.first); }));
}

}  // namespace qv::operations
