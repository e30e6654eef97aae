/*
 * Fetches the models offered to Codex's own sign-in and turns them into catalogue entries.
 * CodexOfficialCatalog::take gets a login snapshot and wraps it in a source, whose fetch sends the
 * request and maps the reply. An official login and other targets differ in address and reply
 * shape, so each has its own mapper. Without an official target the cached models answer and no
 * request is sent. Both mappers add the configured model at the end when the list lacks it.
 */
#include "clients/official_catalog.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "catalog/provider_models.hpp"
#include "clients/messages.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"

namespace qv::clients {
namespace json = boost::json;

namespace {

constexpr std::string_view kClientVersionQuery = "?client_version=1.0.0";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

json::object codex_entry(std::string_view id) {
  return json::object{{"id", id},
                      {"vendor", "OpenAI"},
                      {"protocols", json::array{"openai-responses"}},
                      {"clients", json::array{"codex"}},
                      {"protocolsDeclared", true}};
}

// Gives no entry for a model without a slug or one that is not to be listed, so the caller just
// skips it.
std::optional<json::object> chatgpt_entry(const json::value& model) {
  const auto slug = core::as_string(core::member(model, "slug"));
  if (!slug || slug->empty()) return std::nullopt;
  // A missing visibility drops the model too, whereas supported_in_api below drops it only when it
  // is explicitly false.
  if (core::as_string(core::member(model, "visibility")) != std::string_view("list")) return std::nullopt;
  const json::value* in_api = core::member(model, "supported_in_api");
  if (in_api != nullptr && in_api->is_bool() && !in_api->get_bool()) return std::nullopt;

  json::object entry = codex_entry(*slug);
  // Runs before the assignments below, so what they set replaces what it left under the same keys.
  catalog::normalize_provider_model(entry, model);
  if (json::value* capabilities = entry.if_contains("providerCapabilities")) {
    // The value is moved out before the erase, which destroys the member the pointer refers to.
    json::value moved = std::move(*capabilities);
    entry.erase("providerCapabilities");
    entry["nativeCapabilities"] = std::move(moved);
  }
  if (auto name = core::as_string(core::member(model, "display_name"))) entry["displayName"] = *name;
  // A window of 0 is treated as unknown. Otherwise the same number goes under three keys, and the
  // source key records where it came from.
  if (auto window = core::as_unsigned(core::member(model, "context_window")); window && *window > 0) {
    entry["contextWindow"] = *window;
    entry["codexContextWindow"] = *window;
    entry["nativeCodexContextWindow"] = *window;
    entry["codexContextWindowSource"] = "codex";
  }
  if (const json::value* modalities = core::member(model, "input_modalities"); modalities && modalities->is_array()) {
    entry["inputModalities"] = *modalities;
  }
  json::array levels;
  if (const json::array* offered = core::as_array(core::member(model, "supported_reasoning_levels"))) {
    for (const json::value& level : *offered) {
      // A level may be a plain string or an object with an effort: ["low", {"effort":"high"}]
      // gives ["low","high"]. Other shapes are skipped.
      if (auto text = core::as_string(&level)) {
        levels.emplace_back(*text);
      } else if (auto effort = core::as_string(core::member(level, "effort"))) {
        levels.emplace_back(*effort);
      }
    }
  }
  if (!levels.empty()) entry["reasoningLevels"] = std::move(levels);
  if (auto level = core::as_string(core::member(model, "default_reasoning_level"))) {
    entry["defaultReasoningLevel"] = *level;
  }
  return entry;
}

// Keeps the user's configured model selectable when the catalogue does not list it. An empty name
// adds nothing, and a listed id is not added twice.
void append_configured(json::array& entries, std::string_view model) {
  if (model.empty()) return;
  for (const json::value& entry : entries) {
    if (core::as_string(core::member(entry, "id")) == model) return;
  }
  // Differs from codex_entry in its vendor and in leaving out protocolsDeclared, as no catalogue
  // listed this model.
  entries.push_back(json::object{{"id", model},
                                 {"vendor", msg::kConfiguredVendor},
                                 {"protocols", json::array{"openai-responses"}},
                                 {"clients", json::array{"codex"}}});
}

class CodexOfficialSource final : public catalog::OfficialModelSource {
 public:
  explicit CodexOfficialSource(CodexLoginSnapshot snapshot) : snapshot_(std::move(snapshot)) {}

  json::value record() const override {
    if (!snapshot_.official_target) return nullptr;
    return core::serialize_provider(*snapshot_.official_target);
  }

  net::Awaitable<std::expected<json::array, std::string>> fetch() const override {
    // The snapshot is passed by value, so the coroutine works on its own copy and fetch can be
    // called again.
    auto fetching = fetch_official_model_catalog(snapshot_);
    co_return co_await std::move(fetching);
  }

 private:
  CodexLoginSnapshot snapshot_;
};

class CodexOfficialCatalog final : public catalog::OfficialCatalog {
 public:
  explicit CodexOfficialCatalog(bool verification) : verification_(verification) {}

  // The login is fixed here: the source keeps this snapshot, and a later change of login needs a
  // new take.
  std::expected<std::shared_ptr<const catalog::OfficialModelSource>, std::string> take(const core::Vorna& core,
                                                                                      bool refresh) const override {
    auto snapshot = check_codex_login_change(core, refresh, verification_);
    if (!snapshot) return fail(std::move(snapshot.error()));
    return std::make_shared<const CodexOfficialSource>(std::move(*snapshot));
  }

 private:
  bool verification_;
};

}  // namespace

std::string official_catalog_url(const core::Provider& upstream) {
  std::string base = upstream.base_url;
  while (base.ends_with('/')) base.pop_back();
  // Trailing slashes are gone by now, so a base ending in /backend-api/ also matches and yields
  // /backend-api/codex/models. Without an official login the same base gets /models.
  if (upstream.uses_official_login && base.ends_with("/backend-api")) return base + "/codex/models";
  return base + "/models";
}

std::expected<json::array, std::string> map_official_chatgpt_catalog(const json::value& document,
                                                                     std::string_view configured_model, bool strict) {
  json::array entries;
  const json::array* models = core::as_array(core::member(document, "models"));
  // Strict is for a live reply, where a missing models array is an error. The cached list is read
  // without it, and a missing cache leaves just the configured model.
  if (models == nullptr && strict) return fail(msg::kOfficialCatalogNoPlan);
  if (models != nullptr) {
    for (const json::value& model : *models) {
      if (auto entry = chatgpt_entry(model)) entries.push_back(std::move(*entry));
    }
  }
  append_configured(entries, configured_model);
  return entries;
}

std::expected<json::array, std::string> map_official_api_catalog(const json::value& document,
                                                                 std::string_view configured_model) {
  const json::array* data = core::as_array(core::member(document, "data"));
  // There is no lenient form here, since this mapper handles only live replies; an empty data
  // array is still accepted.
  if (data == nullptr) return fail(msg::kOfficialApiCatalogUnreadable);
  json::array entries;
  for (const json::value& model : *data) {
    const auto id = core::as_string(core::member(model, "id"));
    if (id && !id->empty()) entries.push_back(codex_entry(*id));
  }
  append_configured(entries, configured_model);
  return entries;
}

net::Awaitable<std::expected<json::array, std::string>> fetch_official_model_catalog(CodexLoginSnapshot snapshot,
                                                                                    OfficialCatalogLimits limits) {
  if (!snapshot.official_target) {
    co_return map_official_chatgpt_catalog(snapshot.models_cache.value_or(json::value()), snapshot.model, false);
  }
  // Refers into the snapshot parameter, which lives in the coroutine frame and so outlasts each
  // co_await below.
  const core::Provider& upstream = *snapshot.official_target;
  const bool chatgpt = upstream.uses_official_login;
  net::HttpRequest request;
  request.url = official_catalog_url(upstream);
  request.headers = {{"accept", "application/json"}, {"authorization", "Bearer " + upstream.bearer_token}};
  if (chatgpt) {
    // The query brings its own question mark, so it must be added to an address that has none yet.
    request.url += kClientVersionQuery;
    if (!snapshot.account_id.empty()) request.headers.emplace_back("ChatGPT-Account-Id", snapshot.account_id);
  }

  net::HttpClientOptions options;
  options.connect_timeout = limits.connect_timeout;
  options.total_timeout = limits.total_timeout;
  // The bearer token goes only to the address built above. A redirect reply then fails the status
  // check below like any other status outside 200 to 299.
  options.follow_redirects = false;
  net::HttpClient client(co_await boost::asio::this_coro::executor, options);
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return fail(msg::kOfficialCatalogUnreachable);
  const int status = response->status();
  if (status < 200 || status > 299) {
    co_return fail(msg::kOfficialCatalogStatusBefore + std::to_string(status) + msg::kOfficialCatalogStatusAfter);
  }
  auto reading = net::read_whole_body(*response, limits.body_cap);
  auto body = co_await std::move(reading);
  if (!body) {
    // A body over the limit did arrive, so it is reported as unreadable; other read errors count
    // as a failed request.
    if (body.error().kind == net::HttpErrorKind::too_large) co_return fail(msg::kOfficialCatalogUnreadable);
    co_return fail(msg::kOfficialCatalogUnreachable);
  }
  auto document = core::parse_json(*body);
  if (!document) co_return fail(msg::kOfficialCatalogUnreadable);
  // The configured model comes from the snapshot for an official login and from the target's
  // codex_model otherwise.
  if (chatgpt) co_return map_official_chatgpt_catalog(*document, snapshot.model, true);
  co_return map_official_api_catalog(*document, upstream.codex_model);
}

std::shared_ptr<const catalog::OfficialCatalog> make_official_catalog(bool verification) {
  return std::make_shared<const CodexOfficialCatalog>(verification);
}

}  // namespace qv::clients
