#include "migration/import_endpoint.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "accounts/subscription_stores.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "core/url_helper.hpp"
#include "gateway/upstream_credentials.hpp"
#include "migration/messages.hpp"
#include "platform/text.hpp"
#include "signin/copilot_accounts.hpp"
#include "signin/grok_signin.hpp"

namespace qv::migration {

namespace json = boost::json;

namespace {

// This program's own gateway port and the nine above it, which it may fall back to.
constexpr std::uint16_t kGatewayPortFirst = 45233;
constexpr std::uint16_t kGatewayPortLast = 45242;

constexpr std::array<std::string_view, 4> kLoopbackHosts = {"localhost", "127.0.0.1", "[::1]", "::1"};
constexpr std::array<std::string_view, 3> kPlaceholderKeys = {"PROXY_MANAGED", "PROXY_MANAGED_TOKEN", "TOLVAN_MANAGED"};
// Claude subscription access tokens: they belong to a sign-in, not to an API account.
constexpr std::string_view kClaudeOauthTokenPrefix = "sk-ant-oat";

// The coding plans' public API addresses, compared exactly.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kCodingPlanAddresses = {{
    {"https://coding.dashscope.aliyuncs.com/v1", "qwen-coding-plan"},
    {"https://coding.dashscope.aliyuncs.com/apps/anthropic", "qwen-coding-plan"},
    {"https://open.bigmodel.cn/api/v1", "zhipu-coding-plan"},
    {"https://open.bigmodel.cn/api/anthropic", "zhipu-coding-plan"},
    {"https://open.bigmodel.cn/api/coding/paas/v4", "zhipu-coding-plan"},
    {"https://api.z.ai/api/v1", "zai-coding-plan"},
    {"https://api.z.ai/api/anthropic", "zai-coding-plan"},
    {"https://api.z.ai/api/coding/paas/v4", "zai-coding-plan"},
    {"https://api.kimi.com/coding/v1", "kimi-coding-plan"},
    {"https://api.moonshot.cn/coding/v1", "kimi-coding-plan"},
}};

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

bool is_loopback_name(std::string_view host) { return std::ranges::find(kLoopbackHosts, host) != kLoopbackHosts.end(); }

bool is_inside_domain(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

// The hosts of the services that only the user's own subscription sign-in opens:
// the same hosts the subscription accounts talk to.
bool is_subscription_host(std::string_view host) {
  static const std::string cursor_api_host = [] {
    auto url = core::parse_http_url(accounts::upstream_bases(std::nullopt).cursor_api);
    return url ? url->host : std::string();
  }();
  return host == gateway::kChatgptHost || is_inside_domain(host, signin::kCopilotServiceDomain) ||
         host == cursor_api_host || host == signin::kGrokDomain;
}

bool references_key_elsewhere(std::string_view key) {
  return key.find('$') != std::string_view::npos || key.find('`') != std::string_view::npos ||
         key.find("{env:") != std::string_view::npos || key.find("{file:") != std::string_view::npos;
}

json::array model_array(const std::vector<std::string>& models) {
  json::array out;
  for (const std::string& model : models) out.emplace_back(model);
  return out;
}

// The refusal of the address or key, or nothing when the candidate may pass.
std::optional<const char*> endpoint_refusal(const core::Provider& candidate,
                                            std::span<const std::uint16_t> local_ports) {
  const std::string_view key = candidate.bearer_token;
  if (references_key_elsewhere(key)) return msg::kKeyIsReference;

  auto parsed = core::parse_uri_strict(without_trailing_slashes(candidate.base_url));
  if (!parsed) return msg::kAddressInvalid;
  const boost::urls::url_view url = *parsed;
  std::optional<std::uint16_t> port;
  if (url.has_port() && !url.port().empty()) {
    // A port that does not fit in 16 bits names no reachable service.
    if (url.port_number() == 0 && url.port().find_first_not_of('0') != std::string_view::npos) {
      return msg::kAddressInvalid;
    }
    port = url.port_number();
  }
  const std::string scheme = platform::lower_ascii(url.scheme());
  const std::string host = platform::lower_ascii(url.encoded_host());
  if ((scheme != "http" && scheme != "https") || host.empty() || url.has_userinfo() || url.has_query() ||
      url.has_fragment()) {
    return msg::kAddressHasCredentials;
  }

  const bool loopback = is_loopback_name(host);
  if (loopback && port) {
    const bool listed = std::ranges::find(local_ports, *port) != local_ports.end();
    if (listed || (*port >= kGatewayPortFirst && *port <= kGatewayPortLast)) return msg::kLocalProxy;
  }
  if (is_subscription_host(host)) return msg::kNeedsSubscriptionLogin;
  if (key.starts_with(kClaudeOauthTokenPrefix)) return msg::kNeedsSubscriptionLogin;
  if (key.empty() && !loopback) return msg::kNoApiKey;
  if (std::ranges::find(kPlaceholderKeys, key) != kPlaceholderKeys.end()) return msg::kPlaceholderKey;
  return std::nullopt;
}

}  // namespace

std::string json_fingerprint(const json::value& value) { return core::sha256_hex(core::write_json(value)); }

std::string import_endpoint_key(const core::Provider& candidate) {
  return json_fingerprint(
      json::array{without_trailing_slashes(candidate.base_url), candidate.bearer_token, candidate.adapter});
}

bool is_same_import_endpoint(const core::Provider& saved, const core::Provider& candidate) {
  if (!saved.subscription_account_id.empty()) return false;
  return without_trailing_slashes(saved.base_url) == without_trailing_slashes(candidate.base_url) &&
         saved.bearer_token == candidate.bearer_token && saved.adapter == candidate.adapter;
}

std::string first_text_field(const json::value& value, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto text = core::as_string(core::member(value, key));
    if (!text) continue;
    const std::string_view trimmed = platform::trim_space(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

void sort_model_ids(std::vector<std::string>& models) {
  std::ranges::sort(models);
  const auto repeats = std::ranges::unique(models);
  models.erase(repeats.begin(), repeats.end());
}

std::vector<std::string> collect_model_ids(const json::value& value) {
  std::vector<std::string> models;
  if (const json::object* object = value.if_object()) {
    for (const auto& member : *object) models.emplace_back(member.key());
  } else if (const json::array* array = value.if_array()) {
    for (const json::value& element : *array) {
      auto text = element.is_string() ? std::optional<std::string_view>(element.get_string())
                                      : core::as_string(core::member(element, "id"));
      if (text) models.emplace_back(*text);
    }
  }
  std::erase_if(models, [](const std::string& model) { return model.empty(); });
  sort_model_ids(models);
  return models;
}

ImportItem unsupported_import_item(std::string_view name, const json::value& raw, std::string_view reason) {
  ImportItem item;
  item.fingerprint = json_fingerprint(raw);
  item.name = std::string(name);
  item.status = std::string(status::kUnsupported);
  item.reason = std::string(reason);
  return item;
}

std::string coding_plan_preset(std::string_view base_url) {
  const std::string_view address = without_trailing_slashes(base_url);
  for (const auto& [plan_address, preset] : kCodingPlanAddresses) {
    if (address == plan_address) return std::string(preset);
  }
  return "custom";
}

ImportItem classify_import_endpoint(std::string_view name, core::Provider candidate, std::vector<std::string> models,
                                    const json::value& raw, bool paused, std::span<const std::uint16_t> local_ports) {
  if (auto refusal = endpoint_refusal(candidate, local_ports)) return unsupported_import_item(name, raw, *refusal);

  candidate.base_url = std::string(without_trailing_slashes(candidate.base_url));
  candidate.display_name = std::string(name);
  candidate.codex_provider_id = "qel_vask";
  candidate.codex_api_format = candidate.adapter;
  if (candidate.provider_preset.empty() || candidate.provider_preset == "custom") {
    candidate.provider_preset = coding_plan_preset(candidate.base_url);
  }

  ImportItem item;
  item.fingerprint = json_fingerprint(
      json::object{{"raw", raw}, {"provider", core::serialize_provider(candidate)}, {"models", model_array(models)}});
  item.name = std::string(name);
  item.base_url = candidate.base_url;
  item.adapter = candidate.adapter;
  item.status = std::string(paused ? status::kPaused : status::kNew);
  if (paused) item.reason = msg::kPausedInSource;
  item.candidate = std::move(candidate);
  item.models = std::move(models);
  return item;
}

}  // namespace qv::migration
