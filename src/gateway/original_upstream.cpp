/*
 * Works out the base address and credential each client's own files point to, and packs the
 * results into one JSON table. collect_original_upstreams runs a builder each for Codex, its
 * account service, Claude and the client routes; a builder gives an entry or an error text, and
 * store keeps either, so one failing client leaves the others usable. The Codex and account
 * builders share the same restored config.toml and auth.json, while the Claude builder combines
 * settings with stored OAuth credentials. The builders hand their candidate address to
 * make_original_upstream for checking, then set the strip flags that tell the pass-through which
 * path prefix to drop.
 */
#include "gateway/original_upstream.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/codex_config.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/toml_document.hpp"
#include "core/toml_helpers.hpp"
#include "gateway/messages.hpp"
#include "gateway/passthrough_messages.hpp"
#include "gateway/upstream_address.hpp"
#include "platform/environment.hpp"
#include "platform/text.hpp"
#include "protocol/protocol.hpp"

namespace qv::gateway {

namespace json = boost::json;

namespace {

using Entry = std::expected<OriginalUpstream, std::string>;

// One shared text, so a table entry made from it does not tell which check failed. File and parse
// errors travel with their own text instead.
std::unexpected<std::string> refusal() { return std::unexpected(std::string(msg::kOriginalUpstreamUnknown)); }

using core::as_string;
using core::member;

// An absent file is a success: missing becomes true and the value is null, which lets callers tell
// it from a file that holds a literal null. On a read error missing is left untouched, so the
// result must be checked first.
std::expected<json::value, std::string> read_json_file(const fs::path& path, bool& missing) {
  auto read = core::read_regular_file(path, core::kCap8MiB);
  if (!read) return std::unexpected(read.error());
  missing = !read->has_value();
  if (missing) return json::value(nullptr);
  return core::parse_json(**read);
}

// The error text is kept word for word, because plan_forwarding later answers the client with this
// very string.
json::value store(const Entry& entry) {
  if (entry) return original_upstream_to_json(*entry);
  return json::value(json::string(entry.error()));
}

// A model_provider that is absent or not a string counts as "openai". "qel_vask" counts as well
// while unify_session_history is set; otherwise codex_entry treats it like any other provider
// table and account_entry refuses.
bool openai_route(const json::object& config, const OriginalUpstreamSources& sources) {
  std::string provider = "openai";
  if (const auto* name = config.if_contains("model_provider"); name && name->is_string()) {
    provider = std::string(name->as_string());
  }
  return provider == "openai" || (provider == "qel_vask" && sources.unify_session_history);
}

// There are two ways to an entry. On the OpenAI route the credential comes from auth.json and the
// base from an override or a default; for another provider the base, and usually the credential,
// come from its own model_providers table.
Entry codex_entry(const OriginalUpstreamSources& sources) {
  auto config_read = load_original_codex_config(sources);
  if (!config_read) return std::unexpected(config_read.error());
  const json::object& config = *config_read;
  // The object is copied into a value so that member can walk it. The table pointer taken further
  // down points into this copy and is valid only as long as it lives.
  json::value config_value(config);
  std::string provider = "openai";
  if (const auto* name = config.if_contains("model_provider"); name && name->is_string()) {
    provider = std::string(name->as_string());
  }

  if (openai_route(config, sources)) {
    // A missing auth.json is no error: read_codex_auth gives null for it, and the check on the
    // empty credential below decides whether the entry may still be built.
    auto auth = read_codex_auth(sources);
    if (!auth) return std::unexpected(auth.error());
    bool account_token = false;
    if (const auto* tokens = member(*auth, "tokens")) account_token = !core::json_str(*tokens, "access_token").empty();
    // The base is looked up in a fixed order: base_url of the qel_vask table, then
    // openai_base_url, then a default.
    std::string base;
    bool provider_base = false;
    if (provider == "qel_vask") {
      if (const auto* providers = member(config_value, "model_providers")) {
        if (const auto* own = member(*providers, "qel_vask")) {
          if (auto url = as_string(member(*own, "base_url"))) {
            base = std::string(*url);
            provider_base = true;
          }
        }
      }
    }
    if (!provider_base) {
      if (auto url = as_string(member(config_value, "openai_base_url"))) base = std::string(*url);
    }
    // An empty base takes the default that fits the login: chatgpt_codex_base with an access
    // token, openai_api_base without. An empty base_url in the provider table ends up here too,
    // with openai_base_url already passed over.
    if (base.empty()) base = account_token ? sources.chatgpt_codex_base : sources.openai_api_base;
    std::string credential = codex_auth_credential(*auth);
    // An empty credential passes only if the configuration holds one of these address settings.
    // With none of them and no login the client is refused instead of being sent to a default
    // service without a key.
    if (credential.empty() && !config.contains("openai_base_url") && !provider_base &&
        !config.contains("chatgpt_base_url")) {
      return refusal();
    }
    auto entry = make_original_upstream(base, credential, false, true);
    if (!entry) return entry;
    // The two flags exclude each other and follow the login kind, even when the base was
    // configured. With an API key, "/v1/responses" on a base ending in "/v1" becomes
    // ".../v1/responses" rather than ".../v1/v1/responses".
    entry->strip_v1 = !account_token;
    entry->strip_codex_backend = account_token;
    return entry;
  }

  // Any other provider needs its own table with a string base_url; there is no default address to
  // fall back to here.
  const json::value* table = nullptr;
  if (const auto* providers = member(config_value, "model_providers")) table = member(*providers, provider);
  if (!table || !table->is_object()) return refusal();
  auto base_url = as_string(member(*table, "base_url"));
  if (!base_url) return refusal();
  std::string credential;
  // The first source that is present decides, and later ones are not tried if it yields nothing.
  // An environment variable that is not set therefore leaves the credential empty, and the entry
  // is still built.
  if (auto bearer = as_string(member(*table, "experimental_bearer_token"))) {
    credential = std::string(*bearer);
  } else if (auto env_key = as_string(member(*table, "env_key"))) {
    // platform::env_var takes a C string, so the text is copied to get a terminating null.
    std::string name(*env_key);
    std::optional<std::string> value =
        sources.environment ? sources.environment(name) : platform::env_var(name.c_str());
    if (value) credential = *value;
  } else if (core::is_true(member(*table, "requires_openai_auth"))) {
    // Unlike on the OpenAI route, an unreadable auth.json does not refuse the client; the
    // credential just stays empty.
    auto auth = read_codex_auth(sources);
    if (auth) credential = codex_auth_credential(*auth);
  }
  auto entry = make_original_upstream(*base_url, credential, false, true);
  if (entry) entry->strip_v1 = true;
  return entry;
}

// Builds the entry for account paths, which exists only on the OpenAI route with an access token.
// An API key alone is enough for codex_entry but is refused here.
Entry account_entry(const OriginalUpstreamSources& sources) {
  auto config_read = load_original_codex_config(sources);
  if (!config_read) return std::unexpected(config_read.error());
  if (!openai_route(*config_read, sources)) return refusal();
  auto auth = read_codex_auth(sources);
  if (!auth) return std::unexpected(auth.error());
  const json::value* tokens = member(*auth, "tokens");
  if (!tokens || core::json_str(*tokens, "access_token").empty()) return refusal();
  std::string base = sources.chatgpt_account_base;
  // This base follows chatgpt_base_url and ignores openai_base_url. An empty string replaces the
  // default as well, and make_original_upstream then refuses it.
  if (const auto* url = config_read->if_contains("chatgpt_base_url"); url && url->is_string()) {
    base = std::string(url->as_string());
  }
  // codex_auth_credential looks at access_token first, and that was found non-empty above, so an
  // API key in the same file is not used here.
  auto entry = make_original_upstream(base, codex_auth_credential(*auth), false, true);
  if (entry) entry->strip_backend_api = true;
  return entry;
}

// A missing settings.json counts as empty settings, while text that does not parse or is not an
// object is an error. A damaged file is thus not mistaken for one without overrides.
std::expected<json::value, std::string> default_claude_env(const fs::path& claude_home) {
  auto read = core::read_regular_file(claude_home / "settings.json", core::kCap8MiB);
  if (!read) return std::unexpected(read.error());
  if (!*read) return json::value(json::object());
  auto parsed = core::parse_json(**read);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string(msg::kClaudeSettingsDamaged));
  return parsed;
}

// The direct-mode edits are undone before address and key are read; in the other order the entry
// could carry the program's own values instead of the user's.
Entry claude_entry(const OriginalUpstreamSources& sources) {
  auto settings_read = sources.read_claude_env ? sources.read_claude_env() : default_claude_env(sources.claude_home);
  if (!settings_read) return std::unexpected(settings_read.error());
  json::value settings = std::move(*settings_read);

  bool missing = false;
  auto direct = read_json_file(sources.data_folder / "claude-direct.json", missing);
  if (!direct) return std::unexpected(direct.error());
  // Without the callback the settings are used as read, although a claude-direct.json that exists
  // must still be readable and parse.
  if (!missing && sources.check_claude_env_fields) {
    json::value before = core::member_or_null(*direct, "before");
    json::value managed = core::member_or_null(*direct, "managed");
    auto undone = sources.check_claude_env_fields(core::write_json(settings), core::write_json(before),
                                                  core::write_json(managed));
    if (!undone) return std::unexpected(undone.error());
    settings = std::move(*undone);
  }

  // A failed read ends the entry with its error, but an absent file, one that does not parse or
  // one without the token only leaves oauth_token empty.
  auto credentials_read = core::read_regular_file(sources.claude_home / ".credentials.json", core::kCap8MiB);
  if (!credentials_read) return std::unexpected(credentials_read.error());
  std::string oauth_token;
  if (*credentials_read) {
    if (auto parsed = core::parse_json(**credentials_read)) {
      if (const auto* oauth = member(*parsed, "claudeAiOauth")) {
        if (auto token = as_string(member(*oauth, "accessToken"))) oauth_token = std::string(*token);
      }
    }
  }

  const json::value& env = core::member_or_null(settings, "env");
  auto base_url = as_string(member(env, "ANTHROPIC_BASE_URL"));
  auto auth_token = as_string(member(env, "ANTHROPIC_AUTH_TOKEN"));
  auto api_key = as_string(member(env, "ANTHROPIC_API_KEY"));
  // Without an OAuth login at least one of the three settings must hold more than blanks. A lone
  // ANTHROPIC_BASE_URL is enough and gives an entry with an empty credential.
  if (oauth_token.empty()) {
    bool any = false;
    for (auto text : {base_url, auth_token, api_key}) {
      if (text && !platform::is_blank(*text)) any = true;
    }
    if (!any) return refusal();
  }
  std::string base = base_url && !base_url->empty() ? std::string(*base_url) : sources.anthropic_api_base;
  std::string credential;
  // Presence decides the order: auth token, then API key, then the OAuth token. A key in the
  // settings therefore hides an existing OAuth login.
  if (auth_token) {
    credential = std::string(*auth_token);
  } else if (api_key) {
    credential = std::string(*api_key);
  } else {
    credential = oauth_token;
  }
  // True exactly when the credential above came from api_key. plan_forwarding then sends it as
  // x-api-key instead of a Bearer authorization, so this line and the choice above must change
  // together.
  bool use_api_key_header = !auth_token && api_key;
  return make_original_upstream(base, credential, use_api_key_header, true);
}

}  // namespace

// The key names must match those in original_upstream_from_json; a flag renamed on one side alone
// would silently read back as false.
json::value original_upstream_to_json(const OriginalUpstream& entry) {
  json::object out;
  out["base"] = entry.base;
  out["credential"] = entry.credential;
  out["useApiKeyHeader"] = entry.use_api_key_header;
  out["clientConfigured"] = entry.client_configured;
  out["stripV1"] = entry.strip_v1;
  out["stripBackendApi"] = entry.strip_backend_api;
  out["stripCodexBackend"] = entry.strip_codex_backend;
  return out;
}

// Only base and credential are required, and a missing flag reads as false. The address is taken
// as stored and is not checked again.
std::optional<OriginalUpstream> original_upstream_from_json(const json::value& value) {
  auto flag = [&value](std::string_view key) { return core::is_true(member(value, key)); };
  auto base = as_string(member(value, "base"));
  auto credential = as_string(member(value, "credential"));
  if (!base || !credential) return std::nullopt;
  OriginalUpstream entry;
  entry.base = std::string(*base);
  entry.credential = std::string(*credential);
  entry.use_api_key_header = flag("useApiKeyHeader");
  entry.client_configured = flag("clientConfigured");
  entry.strip_v1 = flag("stripV1");
  entry.strip_backend_api = flag("stripBackendApi");
  entry.strip_codex_backend = flag("stripCodexBackend");
  return entry;
}

std::expected<OriginalUpstream, std::string> make_original_upstream(std::string_view base, std::string_view credential,
                                                                    bool use_api_key_header, bool client_configured) {
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) return refusal();
  std::string scheme = platform::lower_ascii(parsed->scheme());
  if (scheme != "http" && scheme != "https") return refusal();
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return refusal();
  if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) return refusal();
  // plan_forwarding watches for the same text in what clients send, so an entry holding it could
  // not be told from such a value.
  if (credential.find("local-subscription") != std::string_view::npos) return refusal();
  std::string_view trimmed = base;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  OriginalUpstream entry;
  entry.base = std::string(trimmed);
  entry.credential = std::string(credential);
  entry.use_api_key_header = use_api_key_header;
  entry.client_configured = client_configured;
  return entry;
}

std::string codex_auth_credential(const json::value& auth) {
  if (const auto* tokens = member(auth, "tokens")) {
    if (auto token = as_string(member(*tokens, "access_token"))) return std::string(*token);
  }
  if (auto key = as_string(member(auth, "OPENAI_API_KEY"))) return std::string(*key);
  return {};
}

// The entry is made from the connection itself and marked as not configured by the client, so
// same_service is false for it and the client's own credentials are replaced. A connection bound
// to a subscription account is refused.
std::expected<OriginalUpstream, std::string> route_original_upstream(const GatewayConnection& connection) {
  json::value fields(connection.fields);
  if (!core::json_str(fields, "subscriptionAccountId").empty()) return refusal();
  std::string base_url = core::json_str(fields, "baseUrl");
  std::string bearer = core::json_str(fields, "bearerToken");
  bool messages = core::json_str(fields, "adapter") == protocol::kAnthropicMessagesName;
  auto entry = make_original_upstream(strip_endpoint_suffix(base_url), bearer, messages, false);
  if (entry) entry->strip_v1 = true;
  return entry;
}

// An id already present keeps its entry even if that entry is an error text or the connection has
// changed since.
void original_upstreams_for_routes(json::object& table, const std::map<std::string, GatewayConnection>& routes) {
  for (const auto& [id, connection] : routes) {
    if (!table.contains(id)) table[id] = store(route_original_upstream(connection));
  }
}

// Up to two layers of edits are taken off in order: those of the running takeover, then those
// recorded in codex-direct.json. The second undo works on the text the first one left behind.
std::expected<json::object, std::string> load_original_codex_config(const OriginalUpstreamSources& sources) {
  auto document = core::load_codex_config(sources.codex_home / "config.toml");
  if (!document) return std::unexpected(document.error());

  // Prints the document, lets the callback restore the fields and parses the result back in.
  // Without a callback it succeeds and changes nothing; after an error the document keeps its
  // former content.
  auto undo = [&](std::string_view before, std::string_view managed, bool official) -> std::expected<void, std::string> {
    if (!sources.check_managed_codex_fields) return {};
    auto restored = sources.check_managed_codex_fields(document->print(), before, managed, official);
    if (!restored) return std::unexpected(restored.error());
    auto reparsed = core::TomlDocument::parse(*restored);
    if (!reparsed) return std::unexpected(std::string(msg::kCodexTomlUnparsable));
    *document = std::move(*reparsed);
    return {};
  };

  if (sources.running_codex_takeover) {
    const ManagedCodexFields& fields = *sources.running_codex_takeover;
    if (auto done = undo(fields.before, fields.managed, fields.official); !done) return std::unexpected(done.error());
  }
  // An absent codex-direct.json means there is nothing to undo, while an unreadable one ends the
  // load with its error.
  if (sources.codex_connection_selected) {
    bool missing = false;
    auto direct = read_json_file(sources.data_folder / "codex-direct.json", missing);
    if (!direct) return std::unexpected(direct.error());
    if (!missing) {
      if (auto done = undo(core::json_str(*direct, "before"), core::json_str(*direct, "managed"), false); !done) {
        return std::unexpected(done.error());
      }
    }
  }
  // A document that does not convert to a JSON object is treated as an empty configuration, which
  // openai_route reads as the "openai" provider.
  auto converted = core::toml_to_json(&document->root());
  if (!converted || !converted->is_object()) return json::object();
  return std::move(converted->as_object());
}

std::expected<json::value, std::string> read_codex_auth(const OriginalUpstreamSources& sources) {
  bool missing = false;
  return read_json_file(sources.codex_home / "auth.json", missing);
}

json::object collect_original_upstreams(const OriginalUpstreamSources& sources) {
  Entry codex = codex_entry(sources);
  Entry account = account_entry(sources);
  json::object table;
  table["@account"] = store(account);
  table["codex"] = store(codex);
  table["claude"] = store(claude_entry(sources));
  // Routes are written last and by assignment, so they replace an equal key, unlike in
  // original_upstreams_for_routes.
  for (const auto& [id, connection] : sources.client_routes) table[id] = store(route_original_upstream(connection));
  return table;
}

}  // namespace qv::gateway
