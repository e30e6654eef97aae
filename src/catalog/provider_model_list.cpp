/*
 * Turns a provider's model list answer into the connection's stored catalog.
 * fetch_provider_model_list drives the work: a non-empty stored list answers at once unless a
 * refresh is asked for. Otherwise fetch_catalog_json downloads the list, parse_provider_model_list
 * shapes each item, and merge_catalog_entries leaves one entry per id before capabilities, codex
 * fields and retirement marks are added. On that path the model cache file is written last, so an
 * error in an earlier step returns its message without reaching the write.
 */
#include "catalog/provider_model_list.hpp"

#include <map>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "catalog/capability_resolution.hpp"
#include "catalog/codex_model_catalog.hpp"
#include "catalog/messages.hpp"
#include "catalog/model_cache_file.hpp"
#include "catalog/model_filters.hpp"
#include "catalog/protocol_choice.hpp"
#include "catalog/provider_models.hpp"
#include "catalog/registry_index.hpp"
#include "catalog/retired_models.hpp"
#include "core/endpoint_address.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"

namespace qv::catalog {

namespace json = boost::json;

namespace {

const json::value* field(const json::object& object, std::string_view key) { return object.if_contains(key); }

// A non-object, a missing key and a non-string all give the same empty view, so callers that must
// tell them apart check the key themselves. The view points into `item` and must not outlive it.
std::string_view text_of(const json::value& item, std::string_view key) {
  if (!item.is_object()) return {};
  const json::value* value = item.get_object().if_contains(key);
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

// Compares whole JSON values and keeps the order of first appearance: ["codex"] with ["claude",
// "codex"] appended becomes ["codex", "claude"].
void append_new(json::array& into, const json::value* from) {
  if (from == nullptr || !from->is_array()) return;
  for (const json::value& item : from->get_array()) {
    if (std::find(into.begin(), into.end(), item) == into.end()) into.push_back(item);
  }
}

// A missing or non-array value is replaced by an empty array, so the caller can append without
// checks. Use the reference before adding another key to the object, which may move its values.
json::array& list_at(json::object& object, std::string_view key) {
  json::value& value = object[key];
  if (!value.is_array()) value = json::array{};
  return value.get_array();
}

// Protocols a provider declared outrank those taken from the connection's setting. An undeclared
// ["chat-completions"] followed by a declared ["anthropic-messages"] ends as
// ["anthropic-messages"]; in the reverse order the later list is skipped. Two lists of equal
// standing are joined.
void fold_into(json::object& first, const json::object& later) {
  const bool later_declared = core::is_true(field(later, "protocolsDeclared"));
  if (later_declared && !core::is_true(field(first, "protocolsDeclared"))) first["protocols"] = json::array{};
  for (std::string_view key : {"protocols", "catalogEndpoints", "clients"}) {
    if (key == "protocols" && core::is_true(field(first, "protocolsDeclared")) && !later_declared) continue;
    append_new(list_at(first, key), field(later, key));
  }
  // Set only after the earlier check has compared both flags; set sooner, the undeclared protocols
  // of `first` would not be cleared.
  if (later_declared) first["protocolsDeclared"] = true;
  if (const json::value* capabilities = field(later, "providerCapabilities"); capabilities && capabilities->is_object()) {
    json::value& own = first["providerCapabilities"];
    if (!own.is_object()) own = json::object{};
    for (const auto& [key, value] : capabilities->get_object()) {
      // Capabilities merge key by key and the earlier entry wins, so a later one can only fill
      // gaps, never change a stated value.
      if (!own.get_object().contains(key)) own.get_object()[key] = value;
    }
  }
  const bool later_retired = is_retired_model(json::value(later));
  for (std::string_view key : {"lifecycleStatus", "displayName", "modelVersion", "modelKind", "created", "domain",
                               "taskTypes", "providerFeatures", "providerPrice"}) {
    const json::value* value = field(later, key);
    if (value == nullptr || value->is_null()) continue;
    const json::value* own = field(first, key);
    // The first non-null value stays, with one exception: the status of a retired later entry
    // replaces an earlier status, so retirement is not lost through list order.
    if (own == nullptr || own->is_null() || (key == "lifecycleStatus" && later_retired)) first[key] = *value;
  }
}

std::string join_failures(const std::vector<std::string>& failures) {
  std::string text = msg::kModelListFailedPrefix;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) text += msg::kModelListJoin;
    text += failures[i];
  }
  return text;
}

}  // namespace

// The label is empty, so a status failure from this endpoint reads " HTTP 404" and follows
// directly on the prefix that join_failures puts in front.
CatalogEndpoint provider_catalog_endpoint(const core::Provider& connection) {
  return {core::strip_endpoint_suffix(connection.base_url) + "/models", "", "data"};
}

// The id falls back to "name" when "id" is missing or not a string. Protocols come from the first
// source that yields any: native_endpoints, the three general lists together, type_target, then
// the connection's setting. An empty id passes here and is dropped by merge_catalog_entries.
std::optional<json::object> parse_provider_model_list(const json::value& item, const core::Provider& connection) {
  if (!item.is_object()) return std::nullopt;
  const json::object& raw = item.get_object();
  const json::value* id_value = raw.if_contains("id");
  if (id_value == nullptr || !id_value->is_string()) id_value = raw.if_contains("name");
  if (id_value == nullptr || !id_value->is_string()) return std::nullopt;
  const std::string_view id = id_value->get_string();
  std::vector<std::string> declared = normalize_protocols(raw.contains("native_endpoints") ? raw.at("native_endpoints")
                                                                                         : json::value());
  if (declared.empty()) {
    for (std::string_view key : {"protocols", "supported_endpoint_types", "supported_endpoints"}) {
      const json::value* value = raw.if_contains(key);
      if (value == nullptr) continue;
      for (std::string& name : normalize_protocols(*value)) {
        if (std::find(declared.begin(), declared.end(), name) == declared.end()) declared.push_back(std::move(name));
      }
    }
  }
  if (declared.empty()) {
    std::string_view target = text_of(item, "type_target");
    if (target == "openai") declared = {"openai-responses", "chat-completions"};
    if (target == "anthropic") declared = {"anthropic-messages"};
    if (target == "gemini") declared = {"chat-completions"};
  }
  json::array protocols;
  // The setting is only a fallback, so protocolsDeclared stays false and fold_into may replace it.
  // "responses" is rewritten because entries list that protocol as "openai-responses"; other
  // settings are copied as they are.
  if (declared.empty()) {
    protocols.emplace_back(connection.codex_api_format == "responses" ? std::string_view("openai-responses")
                                                                      : std::string_view(connection.codex_api_format));
  } else {
    for (const std::string& name : declared) protocols.emplace_back(name);
  }
  std::string_view owner = text_of(item, "owned_by");
  // Checked apart from text_of so that an owned_by of "" is kept as the vendor, while a missing or
  // non-text one gives the connection's display name.
  const bool owner_is_text = raw.contains("owned_by") && raw.at("owned_by").is_string();
  json::object entry{{"id", id},
                     {"vendor", owner_is_text ? owner : std::string_view(connection.display_name)},
                     {"protocols", std::move(protocols)},
                     {"protocolsDeclared", !declared.empty()},
                     {"catalogEndpoints", json::array{}},
                     {"clients", json::array{"codex", "claude"}}};
  // Must follow the building of the entry, because the price record takes its model id from
  // entry["id"].
  normalize_provider_model(entry, item);
  return entry;
}

// The map both finds repeated ids and sets the output order. The first entry in input order is the
// base that later ones are folded into, so input order decides which values win.
json::array merge_catalog_entries(const json::array& entries) {
  std::map<std::string, json::object> by_id;
  for (const json::value& item : entries) {
    if (!item.is_object()) continue;
    std::string id(text_of(item, "id"));
    if (id.empty()) continue;
    auto [found, inserted] = by_id.try_emplace(id, item.get_object());
    if (!inserted) fold_into(found->second, item.get_object());
  }
  json::array merged;
  for (auto& [id, entry] : by_id) merged.push_back(std::move(entry));
  return merged;
}

// The reference parameters must stay alive until the coroutine ends; the caller here keeps them in
// its own frame while it awaits. Items that give no entry are skipped, so a list of unusable items
// is a success with an empty array.
net::Awaitable<std::expected<json::array, std::string>> fetch_catalog_json(net::HttpClient& client,
                                                                           const CatalogEndpoint& endpoint,
                                                                           const core::Provider& connection) {
  net::HttpRequest request;
  request.method = "GET";
  request.url = endpoint.url;
  request.headers = {{"accept", "application/json"}, {"X-Tolvan-Prices", "1"}};
  if (!connection.bearer_token.empty()) {
    // The adapter decides how the key is sent: Messages connections use x-api-key with a version
    // header, the others a bearer token. Without a key no credential header is added.
    if (connection.adapter == "anthropic-messages") {
      request.headers.emplace_back("x-api-key", connection.bearer_token);
      request.headers.emplace_back("anthropic-version", "2023-06-01");
    } else {
      request.headers.emplace_back("Authorization", "Bearer " + connection.bearer_token);
    }
  }
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(std::string(msg::kCatalogNetworkFailed));
  const int status = response->status();
  // With redirects turned off by the caller, a 302 also ends here as a failure.
  if (status < 200 || status > 299) co_return std::unexpected(endpoint.label + " HTTP " + std::to_string(status));
  auto body = co_await net::read_whole_body(*response, kModelListBodyCap);
  if (!body) {
    if (body.error().kind == net::HttpErrorKind::too_large) co_return std::unexpected(std::string(msg::kCatalogTooLarge));
    co_return std::unexpected(body.error().detail);
  }
  auto parsed = core::parse_json(*body);
  if (!parsed) co_return std::unexpected(std::string(msg::kCatalogJsonInvalid));
  const json::value* list = parsed->is_object() ? parsed->get_object().if_contains(endpoint.list_key) : nullptr;
  if (list == nullptr || !list->is_array()) co_return std::unexpected(std::string(msg::kCatalogShapeInvalid));
  json::array entries;
  for (const json::value& item : list->get_array()) {
    if (auto entry = parse_provider_model_list(item, connection)) entries.push_back(std::move(*entry));
  }
  co_return entries;
}

// Takes the request by value so that the coroutine frame owns it and the two references below stay
// valid across each suspension.
net::Awaitable<std::expected<json::array, std::string>> fetch_provider_model_list(ModelFetchRequest request) {
  const CatalogContext& context = request.context;
  const core::Provider& connection = request.connection;
  auto stored = read_model_cache_file(context, connection);
  if (!stored) co_return std::unexpected(stored.error());
  auto cache_document = load_model_capabilities_cache(context.data_folder);
  if (!cache_document) co_return std::unexpected(cache_document.error());
  // A stored empty list counts as nothing stored and leads to a fetch.
  if (!request.refresh && !stored->empty()) {
    auto written = write_model_cache_file(context, connection, *stored);
    if (!written) co_return std::unexpected(written.error());
    co_return std::move(*stored);
  }

  net::HttpClientOptions options;
  options.total_timeout = kModelListTimeout;
  options.follow_redirects = false;
  net::HttpClient client(co_await boost::asio::this_coro::executor, options);
  const std::vector<CatalogEndpoint> endpoints{provider_catalog_endpoint(connection)};
  std::vector<std::string> failures;
  json::array collected;
  for (const CatalogEndpoint& endpoint : endpoints) {
    auto entries = co_await fetch_catalog_json(client, endpoint, connection);
    if (!entries) {
      failures.push_back(std::move(entries.error()));
      continue;
    }
    for (auto& entry : *entries) collected.push_back(std::move(entry));
  }
  // One failed endpoint discards whatever was collected, so a partial list never replaces the
  // stored catalog.
  if (!failures.empty()) co_return std::unexpected(join_failures(failures));

  // Merging comes first so that the later steps see one entry per id. `merged` is moved into the
  // retirement step and must not be used after it.
  json::array merged = merge_catalog_entries(collected);
  resolve_catalog_entries(merged, *cache_document);
  apply_codex_model_fields(context.codex_home, connection.codex_api_format, merged);
  auto marked = load_retired_models(context.data_folder, connection, json::value(std::move(merged)));
  if (!marked) co_return std::unexpected(marked.error());
  json::array result = marked->is_array() ? std::move(marked->get_array()) : json::array{};
  auto written = write_model_cache_file(context, connection, result);
  if (!written) co_return std::unexpected(written.error());
  co_return result;
}

// The capabilities cache is loaded before the shape of `models` is checked, so its error is
// reported first. The entries are resolved in a copy, which leaves `models` unchanged.
std::expected<json::array, std::string> parse_subscription_catalog(const CatalogContext& context,
                                                                   std::string_view protocol_setting,
                                                                   const json::value& models) {
  auto cache_document = load_model_capabilities_cache(context.data_folder);
  if (!cache_document) return std::unexpected(cache_document.error());
  if (!models.is_array()) return std::unexpected(std::string(msg::kSubscriptionCatalogInvalid));
  json::array entries = resolve_catalog_entries_copy(models.get_array(), *cache_document);
  apply_codex_model_fields(context.codex_home, protocol_setting, entries);
  return entries;
}

}  // namespace qv::catalog
