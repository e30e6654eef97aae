/*
 * Fetches the model list of one subscription account and maps it to catalog entries. The account
 * id's prefix decides everything platform-specific: the HTTP options, the address, and the row
 * that says where the models are and which are kept. platform_document gets the raw answer,
 * map_subscription_catalog turns it into entries without any I/O, and
 * fetch_subscription_model_catalog joins the two and stores the Copilot result on disk. A failure
 * at any of these steps ends the fetch with its message, so a caller never receives a partial
 * list.
 */
#include "clients/subscription_catalog.hpp"

#include <functional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "accounts/credentials.hpp"
#include "accounts/official_login.hpp"
#include "accounts/token_endpoint.hpp"
#include "catalog/model_cache_reader.hpp"
#include "catalog/provider_models.hpp"
#include "clients/messages.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "net/blocking_pool.hpp"

namespace qv::clients {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// An account id with none of these prefixes falls through to the last row of platform_row, the
// ChatGPT one, so a new platform needs its prefix tested there before that fallback.
constexpr std::string_view kCursorPrefix = "cursor-";
constexpr std::string_view kClaudePrefix = "claude-subscription-";
constexpr std::string_view kCopilotPrefix = "copilot-";
constexpr std::string_view kGrokPrefix = "grok-";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

bool is_true_at(const json::value& model, std::string_view key) { return core::is_true(core::member(model, key)); }

// Needs the member to be present and to be the boolean false. It is not the opposite of
// is_true_at: for a missing member both give false, so a platform that leaves a flag out does not
// lose its models.
bool is_false_at(const json::value& model, std::string_view key) {
  const json::value* value = core::member(model, key);
  return value != nullptr && value->is_bool() && !value->get_bool();
}

std::string_view text_or(const json::value& model, std::string_view key, std::string_view fallback) {
  return core::as_string(core::member(model, key)).value_or(fallback);
}

// One platform's row: where its models are, which it offers, and how an entry reads.
struct PlatformRow {
  // The member of the answer that has to be an array; when it is not, the mapping fails with
  // invalid_message.
  std::string_view list_member;
  const char* invalid_message;
  std::string_view vendor;
  // The entry's id and display name, or nothing for a model left out.
  std::function<std::optional<std::pair<json::value, json::value>>(const json::value&)> pick;
  std::function<json::array(const json::value&)> protocols;
  // When set, the normaliser's providerCapabilities is stored in the entry as nativeCapabilities
  // instead.
  bool native_capabilities = false;
};

json::array fixed(std::string_view protocol) { return json::array{json::string(protocol)}; }

std::optional<std::pair<json::value, json::value>> cursor_pick(const json::value& model) {
  // The three flags drop a model only when they are true, and supportsAgent only when it is an
  // explicit false; a model that states none of them is kept.
  if (is_true_at(model, "isHidden") || is_true_at(model, "isChatOnly") || is_true_at(model, "onlySupportsCmdK") ||
      is_false_at(model, "supportsAgent")) {
    return std::nullopt;
  }
  auto name = core::as_string(core::member(model, "name"));
  if (!name) return std::nullopt;
  // Cursor's own default model is what its command line calls "auto".
  const std::string_view id = *name == "default" ? std::string_view("auto") : *name;
  // The display name falls back to the platform's own name, not to the mapped id: "default"
  // without clientDisplayName becomes id "auto" shown as "default".
  return std::pair{json::value(id), json::value(text_or(model, "clientDisplayName", *name))};
}

// A model without a string id is left out, while a missing name only makes the id serve as the
// display name.
std::optional<std::pair<json::value, json::value>> id_pick(const json::value& model, std::string_view name_key) {
  auto id = core::as_string(core::member(model, "id"));
  if (!id) return std::nullopt;
  return std::pair{json::value(*id), json::value(text_or(model, name_key, *id))};
}

std::optional<std::pair<json::value, json::value>> copilot_pick(const json::value& model) {
  const auto type = core::at_path(model, {"capabilities", "type"});
  // An absent type passes, but one that is present has to be the string "chat"; a value of another
  // JSON type is dropped as well.
  if (type != nullptr && core::as_string(type) != std::string_view("chat")) return std::nullopt;
  if (core::as_string(core::member(model, "vendor")) == std::string_view("Experimental")) return std::nullopt;
  const auto category = core::as_string(core::member(model, "model_picker_category"));
  // Being switched off in the picker is not enough to drop a model: with model_picker_enabled
  // false and a non-empty category it stays, and without a category it goes.
  if (is_false_at(model, "model_picker_enabled") && (!category || category->empty())) return std::nullopt;
  const json::value* state = core::at_path(model, {"policy", "state"});
  // A model without a policy passes; a policy state other than "enabled" leaves the model out.
  if (state != nullptr && core::as_string(state) != std::string_view("enabled")) return std::nullopt;
  return id_pick(model, "name");
}

std::optional<std::pair<json::value, json::value>> chatgpt_pick(const json::value& model) {
  // Unlike the Copilot tests, this one needs the member: a model without a visibility is left out.
  if (core::as_string(core::member(model, "visibility")) != std::string_view("list")) return std::nullopt;
  auto slug = core::as_string(core::member(model, "slug"));
  if (!slug) return std::nullopt;
  // The display name is copied as it is, null when the answer has none.
  return std::pair{json::value(*slug), core::member_or_null(model, "display_name")};
}

PlatformRow platform_row(std::string_view account_id) {
  if (account_id.starts_with(kCursorPrefix)) {
    return {"models", msg::kCursorCatalogInvalid, "Cursor", cursor_pick,
            [](const json::value&) { return fixed("chat-completions"); }};
  }
  if (account_id.starts_with(kClaudePrefix)) {
    return {"data", msg::kClaudeCatalogInvalid, "Anthropic",
            [](const json::value& model) { return id_pick(model, "display_name"); },
            [](const json::value&) { return fixed("anthropic-messages"); }};
  }
  if (account_id.starts_with(kCopilotPrefix)) {
    return {"data", msg::kCopilotCatalogInvalid, "GitHub Copilot", copilot_pick, copilot_protocols};
  }
  if (account_id.starts_with(kGrokPrefix)) {
    return {"data", msg::kGrokCatalogInvalid, "xai", [](const json::value& model) { return id_pick(model, "name"); },
            [](const json::value&) { return fixed("openai-responses"); }};
  }
  return {"models", msg::kChatgptCatalogInvalid, "openai", chatgpt_pick,
          [](const json::value&) { return fixed("openai-responses"); }, true};
}

net::HttpClientOptions platform_http(const accounts::SubscriptionStores& stores, std::string_view account_id) {
  // The two assignments below replace the whole options object, so follow_redirects has to be set
  // after them or it would be overwritten.
  net::HttpClientOptions options = stores.http;
  if (account_id.starts_with(kCopilotPrefix)) options = stores.copilot.http;
  if (account_id.starts_with(kClaudePrefix)) options = stores.claude.http;
  // The request carries the account's token: never to another address.
  options.follow_redirects = false;
  return options;
}

// The platform's answer document for the account.
net::Awaitable<std::expected<json::value, std::string>> platform_document(accounts::SubscriptionStores& stores,
                                                                         const std::string& account_id) {
  // Each step is named before it is awaited: a temporary inside a co_await
  // expression is not safe on this compiler.
  if (account_id.starts_with(kCursorPrefix)) {
    // Cursor's list comes from the sign-in store, so none of the token, base address and header
    // steps below apply to it.
    auto listing = stores.signins->cursor_available_models(stores, account_id);
    co_return co_await std::move(listing);
  }
  auto token_lookup = accounts::subscription_access_token(stores, account_id);
  auto token = co_await std::move(token_lookup);
  if (!token) co_return fail(std::move(token.error()));
  auto base_lookup = accounts::subscription_upstream_base(stores, account_id);
  auto base = co_await std::move(base_lookup);
  if (!base) co_return fail(std::move(base.error()));
  auto header_lookup = accounts::subscription_request_headers(stores, account_id, *token);
  auto headers = co_await std::move(header_lookup);
  if (!headers) co_return fail(std::move(headers.error()));

  net::HttpRequest request;
  // The paths are appended to the base as they stand; only an official account id gets the Codex
  // path with its query.
  request.url = *base + (accounts::is_official_account_id(account_id) ? "/codex/models?client_version=1.0.0"
                                                                      : "/models");
  request.headers = {{"authorization", "Bearer " + *token}};
  for (auto& header : *headers) request.headers.push_back(std::move(header));
  net::HttpClient client(co_await boost::asio::this_coro::executor, platform_http(stores, account_id));
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  // The transport error itself is dropped for one fixed message; an answer that did arrive goes to
  // token_endpoint_error, which gives the document or the failure text.
  if (!response) co_return fail(msg::kSubscriptionCatalogUnreachable);
  co_return co_await accounts::token_endpoint_error(*response);
}

}  // namespace

// Unknown endpoints are skipped and the answer's order is kept: ["/v1/messages", "/other",
// "/responses"] gives anthropic-messages, then openai-responses. The spellings with and without
// /v1 mean the same protocol.
json::array copilot_protocols(const json::value& model) {
  json::array protocols;
  if (const json::array* endpoints = core::as_array(core::member(model, "supported_endpoints"))) {
    for (const json::value& endpoint : *endpoints) {
      const auto path = core::as_string(&endpoint);
      if (path == std::string_view("/responses") || path == std::string_view("/v1/responses")) {
        protocols.emplace_back("openai-responses");
      } else if (path == std::string_view("/chat/completions") || path == std::string_view("/v1/chat/completions")) {
        protocols.emplace_back("chat-completions");
      } else if (path == std::string_view("/messages") || path == std::string_view("/v1/messages")) {
        protocols.emplace_back("anthropic-messages");
      }
    }
  }
  // Reached when the list is missing, empty or holds only unknown paths, so an entry is never left
  // without a protocol.
  if (protocols.empty()) protocols.emplace_back("chat-completions");
  return protocols;
}

std::expected<json::array, std::string> map_subscription_catalog(std::string_view account_id,
                                                                const json::value& document) {
  // The mapping is all or nothing only for the list itself: a missing list is an error, whereas a
  // model that `pick` refuses is skipped, so an answer whose models are all refused gives an empty
  // array.
  const PlatformRow row = platform_row(account_id);
  const json::array* models = core::as_array(core::member(document, row.list_member));
  if (models == nullptr) return fail(row.invalid_message);
  json::array entries;
  for (const json::value& model : *models) {
    auto picked = row.pick(model);
    if (!picked) continue;
    // The id is copied here, not moved, because picked->first is needed again after the normaliser
    // has run.
    json::object entry{{"id", picked->first}};
    catalog::normalize_provider_model(entry, model);
    // The platform's own columns hold over what the normaliser reads elsewhere.
    entry["id"] = std::move(picked->first);
    entry["displayName"] = std::move(picked->second);
    entry["vendor"] = row.vendor;
    entry["protocols"] = row.protocols(model);
    // Set for every platform, including those whose protocol is the row's fixed value and is not
    // read from the model.
    entry["protocolsDeclared"] = true;
    entry["clients"] = json::array{"codex", "claude"};
    if (row.native_capabilities) {
      if (json::value* capabilities = entry.if_contains("providerCapabilities")) {
        // Moved out before the erase, which destroys the member and leaves `capabilities`
        // dangling.
        json::value moved = std::move(*capabilities);
        entry.erase("providerCapabilities");
        entry["nativeCapabilities"] = std::move(moved);
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

net::Awaitable<std::expected<json::value, std::string>> fetch_subscription_model_catalog(
    accounts::SubscriptionStores& stores, fs::path data_folder, core::Provider connection) {
  // platform_document takes the id by reference and keeps it across its suspensions, so this copy
  // has to live in the coroutine frame until the await below is done.
  const std::string account_id = connection.subscription_account_id;
  auto asking = platform_document(stores, account_id);
  auto document = co_await std::move(asking);
  if (!document) co_return fail(std::move(document.error()));
  auto entries = map_subscription_catalog(account_id, *document);
  if (!entries) co_return fail(std::move(entries.error()));

  if (account_id.starts_with(kCopilotPrefix)) {
    // The entries are copied into the cache object because the same array is moved into the result
    // at the end.
    const json::object cache{{"baseUrl", connection.base_url}, {"adapter", connection.adapter}, {"entries", *entries}};
    // The lambda refers to objects in this coroutine's frame. That holds because the write is
    // awaited before the function goes on; starting it without waiting would leave the references
    // dangling.
    auto writing = net::await_blocking<std::expected<void, std::string>>([&data_folder, &connection, &cache] {
      return catalog::write_model_cache_text(data_folder, connection.id, core::write_json(json::value(cache)));
    });
    auto written = co_await std::move(writing);
    // A cache that cannot be written fails the whole fetch, although the entries were mapped.
    if (!written) co_return fail(std::move(written.error()));
  }
  co_return json::value(std::move(*entries));
}

}  // namespace qv::clients
