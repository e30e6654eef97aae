/*
 * Turns one provider entry of another client's configuration into an import item, or into an
 * unsupported item that carries the reason. map_cc_switch_entry first rejects entries that cannot
 * be mapped whatever their client, then lets the mapper for the app type fill a shared Mapping
 * with address, key, adapter and models. The mappers return at the first refusal, and a
 * half-filled Mapping is then dropped. A finished one goes to classify_import_endpoint, which
 * produces the item.
 */
#include "migration/cc_switch_entry.hpp"

#include <expected>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "accounts/imported_accounts.hpp"
#include "clients/claude_direct.hpp"
#include "clients/codex_config.hpp"
#include "clients/codex_direct.hpp"
#include "core/json_access.hpp"
#include "core/toml_helpers.hpp"
#include "migration/messages.hpp"
#include "platform/text.hpp"

namespace qv::migration {

namespace json = boost::json;

namespace {

// The first refusal ends the mapping; its text is the item's reason.
using Step = std::expected<void, const char*>;

// The result under construction: map_cc_switch_entry prepares it, one mapper fills it, and both
// members are moved out at the end.
struct Mapping {
  core::Provider candidate;
  std::vector<std::string> models;
};

// The prefix of OpenAI-style secret keys: such a key is a key even when it looks
// like a variable name.
constexpr std::string_view kSecretKeyPrefix = "sk-";

// Numbers and booleans count as content, even 0 and false; null and empty containers or strings do
// not.
bool is_nonempty(const json::value* value) {
  if (value == nullptr) return false;
  if (const json::object* object = value->if_object()) return !object->empty();
  if (const json::array* array = value->if_array()) return !array->empty();
  if (const json::string* text = value->if_string()) return !text->empty();
  return !value->is_null();
}

bool is_nonempty_object(const json::value* value) {
  const json::object* object = core::as_object(value);
  return object != nullptr && !object->empty();
}

// A Codex-style TOML text as JSON; nothing when it does not parse.
std::optional<json::value> toml_settings(const json::value& settings) {
  // A missing "config" is parsed as an empty text. A document that parses but cannot be converted
  // becomes an empty object, so only a parse failure gives nothing.
  auto text = core::as_string(core::member(settings, "config"));
  auto document = clients::parse_codex_toml(text ? *text : std::string_view());
  if (!document) return std::nullopt;
  return core::toml_to_json(&document->root()).value_or(json::object{});
}

// Zero is treated like a missing value.
std::optional<std::uint64_t> positive_integer(const json::value* value) {
  auto number = core::as_unsigned(value);
  if (!number || *number == 0) return std::nullopt;
  return number;
}

// Such entries rely on a login rather than a key that could be imported. The provider type matches
// with "oauth" anywhere in it, in lower case only.
bool is_sign_in_entry(const json::value& meta) {
  const std::string provider_type = first_text_field(meta, {"providerType"});
  if (provider_type.find("oauth") != std::string::npos || provider_type == "github_copilot") return true;
  return core::json_str(core::member_or_null(meta, "authBinding"), "kind") == "managed_account";
}

// Reads an entry whose values sit in an "env" object, with the protocol taken from the metadata
// instead.
Step map_claude(const json::value& settings, const json::value& meta, Mapping& m) {
  const json::value& env = core::member_or_null(settings, "env");
  for (std::string_view flag : {"CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"}) {
    const json::value* value = core::member(env, flag);
    // The flag is on as the boolean true or the text "1"; other values, such as "0", leave it off.
    if (core::is_true(value) || core::as_string(value) == std::optional<std::string_view>("1")) {
      return std::unexpected(msg::kAuthModeUnsupported);
    }
  }
  core::Provider& c = m.candidate;
  c.bearer_token = first_text_field(env, {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"});
  c.base_url = first_text_field(env, {"ANTHROPIC_BASE_URL"});
  // The public address is filled in only when there is a key. With neither, both fields stay
  // empty, and map_cc_switch_entry reports that a login is needed.
  if (c.base_url.empty() && !c.bearer_token.empty()) c.base_url = std::string(clients::kAnthropicPublicBase);

  const std::string format = first_text_field(meta, {"apiFormat"});
  if (format == "openai_chat") {
    c.adapter = "chat-completions";
  } else if (format == "openai_responses") {
    c.adapter = "responses";
  } else if (format.empty() || format == "anthropic" || format == "anthropic_messages") {
    // An entry without a format is taken to speak the Anthropic protocol.
    c.adapter = "anthropic-messages";
  } else {
    return std::unexpected(msg::kProtocolUnsupported);
  }

  struct Alias {
    std::string_view name;
    std::string_view key;
    std::string_view fallback;  // read when `key` gives nothing
  };
  constexpr Alias kAliases[] = {
      {"fable", "ANTHROPIC_DEFAULT_FABLE_MODEL", ""},
      {"opus", "ANTHROPIC_DEFAULT_OPUS_MODEL", ""},
      {"sonnet", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_MODEL"},
      {"haiku", "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_SMALL_FAST_MODEL"},
  };
  // With only ANTHROPIC_MODEL set to "m1", the sonnet alias becomes "m1" and the other three keep
  // what the family map gave them.
  for (const Alias& alias : kAliases) {
    std::string model = first_text_field(env, {alias.key});
    if (model.empty() && !alias.fallback.empty()) model = first_text_field(env, {alias.fallback});
    if (model.empty()) continue;
    // claude_models must already hold an object, which map_cc_switch_entry sets before any mapper
    // runs. The name is copied here because the next line moves it away.
    c.claude_models.as_object()[alias.name] = model;
    m.models.push_back(std::move(model));
  }
  return {};
}

// There is no default: an empty name is refused like an unknown one, so a caller that wants a
// default must pass it.
Step wire_adapter(std::string_view wire, core::Provider& c) {
  if (wire == "responses") {
    c.adapter = "responses";
  } else if (wire == "chat" || wire == "chat-completions") {
    c.adapter = "chat-completions";
  } else {
    return std::unexpected(msg::kProtocolUnsupported);
  }
  return {};
}

// Connection details come from the selected provider's table, while the model and its context
// window come from the top level of the document.
Step map_codex(const json::value& settings, Mapping& m) {
  auto document = toml_settings(settings);
  if (!document) return std::unexpected(msg::kEntryTomlInvalid);
  std::string provider_id = core::json_str(*document, "model_provider");
  if (provider_id.empty()) provider_id = std::string(clients::kOpenaiProviderId);
  const json::value* table = core::member(core::member(*document, "model_providers"), provider_id);
  // With model_provider "relay" the table model_providers.relay is read; if it does not exist, the
  // same keys are looked up at the top level.
  const json::value& section = core::as_object(table) != nullptr ? *table : *document;
  // The mapping has no place for extra headers, so the entry is refused rather than imported
  // without them.
  if (is_nonempty(core::member(section, "http_headers")) || is_nonempty(core::member(section, "env_http_headers"))) {
    return std::unexpected(msg::kCustomHeaders);
  }

  core::Provider& c = m.candidate;
  const std::string env_key = core::json_str(section, "env_key");
  if (!env_key.empty()) {
    // env_key names a variable, which is looked up only in the entry's own "env". The environment
    // of this process is not consulted, so a key kept elsewhere ends in a refusal.
    c.bearer_token = core::json_str(core::member_or_null(settings, "env"), env_key);
    if (c.bearer_token.empty()) return std::unexpected(msg::kKeyFromEnvironment);
  } else {
    c.bearer_token = first_text_field(section, {"experimental_bearer_token"});
    if (c.bearer_token.empty()) {
      c.bearer_token = first_text_field(core::member_or_null(settings, "auth"), {"OPENAI_API_KEY"});
    }
  }
  c.base_url = first_text_field(section, {"base_url"});
  if (c.base_url.empty() && !c.bearer_token.empty()) c.base_url = std::string(clients::kAliasOpenaiBase);

  const json::value* wire = core::member(section, "wire_api");
  // Only an absent wire_api stands for "responses"; one that is present must carry a known name.
  if (auto ok = wire_adapter(wire == nullptr ? "responses" : core::json_str(section, "wire_api"), c); !ok) return ok;

  c.codex_model = core::json_str(*document, "model");
  if (!c.codex_model.empty()) m.models.push_back(c.codex_model);
  c.codex_context_window = positive_integer(core::member(*document, "model_context_window")).value_or(0);
  return {};
}

// Follows models.default to the table of that name: "fast" selects model.fast, and address, key,
// protocol and model all come from there. A missing name or table is refused, and so is a missing
// key.
Step map_grok_build(const json::value& settings, Mapping& m) {
  auto document = toml_settings(settings);
  if (!document) return std::unexpected(msg::kEntryTomlInvalid);
  const std::string model_name = core::json_str(core::member_or_null(*document, "models"), "default");
  const json::value* table = core::member(core::member(*document, "model"), model_name);
  if (model_name.empty() || core::as_object(table) == nullptr) return std::unexpected(msg::kGrokModelMissing);

  core::Provider& c = m.candidate;
  c.base_url = core::json_str(*table, "base_url");
  c.bearer_token = core::json_str(*table, "api_key");
  if (c.bearer_token.empty()) return std::unexpected(msg::kGrokKeyMissing);
  if (auto ok = wire_adapter(core::json_str(*table, "api_backend"), c); !ok) return ok;
  c.codex_model = core::json_str(*table, "model");
  // Drops the models collected from the entry's settings, leaving the selected one alone or none
  // at all.
  m.models.clear();
  if (!c.codex_model.empty()) m.models.push_back(c.codex_model);
  c.codex_context_window = positive_integer(core::member(*table, "context_window")).value_or(0);
  return {};
}

// A key that names an environment variable or a command rather than holding a secret.
bool looks_like_reference(std::string_view key) {
  // "MY_API_KEY" and anything containing "!" count as references, while a key with a lower-case
  // letter and no "!" does not. The empty case must be settled first, since all_of is true for an
  // empty text.
  if (key.empty() || key.starts_with(kSecretKeyPrefix)) return false;
  if (key.find('!') != std::string_view::npos) return true;
  return std::ranges::all_of(key,
                             [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'; });
}

// Serves several clients that spell the same fields differently. Values at the top level win, and
// the nested "settings" or "options" object fills the gaps.
Step map_package_style(std::string_view app_type, const json::value& settings, Mapping& m) {
  const json::value* nested = core::member(settings, "settings");
  // A nested "settings" object is preferred, and "options" is read only when there is none.
  const json::value& options = core::as_object(nested) != nullptr ? *nested : core::member_or_null(settings, "options");
  core::Provider& c = m.candidate;
  c.base_url = first_text_field(settings, {"baseUrl", "baseURL", "base_url"});
  if (c.base_url.empty()) c.base_url = first_text_field(options, {"baseURL", "baseUrl", "base_url"});
  c.bearer_token = first_text_field(settings, {"apiKey", "api_key"});
  if (c.bearer_token.empty()) c.bearer_token = first_text_field(options, {"apiKey", "api_key"});

  const std::string protocol = platform::lower_ascii(first_text_field(settings, {"api", "npm", "package", "type"}));
  // The order matters: a name with both "openai" and "responses" must meet the responses test
  // before the general one. "@ai-sdk/openai" is matched whole, so "@ai-sdk/openai-compatible"
  // falls through to chat-completions, as does an entry that names no protocol.
  if (protocol.find("anthropic") != std::string::npos) {
    c.adapter = "anthropic-messages";
  } else if (protocol.find("responses") != std::string::npos || protocol == "@ai-sdk/openai" ||
             protocol == "@opencode/ai/providers/openai") {
    c.adapter = "responses";
  } else if (!protocol.empty() && protocol.find("openai") == std::string::npos) {
    return std::unexpected(msg::kProtocolUnsupported);
  } else {
    c.adapter = "chat-completions";
  }

  // For opencode the key is taken as it stands, even when it looks like a variable name.
  if (app_type != "opencode" && looks_like_reference(c.bearer_token)) return std::unexpected(msg::kKeyFromEnvOrCommand);
  if (is_nonempty_object(core::member(settings, "headers")) || is_nonempty_object(core::member(options, "headers"))) {
    return std::unexpected(msg::kCustomHeaders);
  }
  return {};
}

// App types are matched exactly, and one not listed is refused. Only the Claude mapper needs the
// metadata.
Step map_by_app_type(std::string_view app_type, const json::value& settings, const json::value& meta, Mapping& m) {
  if (app_type == "claude" || app_type == "claude-desktop") {
    return map_claude(settings, meta, m);
  }
  if (app_type == "codex") return map_codex(settings, m);
  if (app_type == "gemini") return std::unexpected(msg::kGeminiUnsupported);
  if (app_type == "grokbuild") return map_grok_build(settings, m);
  if (app_type == "opencode" || app_type == "openclaw" || app_type == "pi" || app_type == "hermes") {
    return map_package_style(app_type, settings, m);
  }
  return std::unexpected(msg::kClientFormatUnsupported);
}

}  // namespace

ImportItem map_cc_switch_entry(std::string_view app_type, std::string_view name, const json::value& settings,
                               const json::value& meta, const json::value& raw,
                               std::span<const std::uint16_t> local_ports) {
  if (is_sign_in_entry(meta)) return unsupported_import_item(name, raw, msg::kNeedsSubscriptionLogin);
  if (is_nonempty_object(core::member(meta, "localProxyRequestOverrides"))) {
    return unsupported_import_item(name, raw, msg::kRequestOverrides);
  }

  Mapping m;
  // The family map and the collected models must be in place before the mapper runs, because
  // mappers add to them or clear them.
  m.candidate.claude_models = accounts::claude_family_map();
  m.models = collect_model_ids(core::member_or_null(settings, "models"));
  if (auto mapped = map_by_app_type(app_type, settings, meta, m); !mapped) {
    return unsupported_import_item(name, raw, mapped.error());
  }
  // This can be judged only after mapping, since a mapper may supply a default address. One of the
  // two is enough to go on.
  if (m.candidate.base_url.empty() && m.candidate.bearer_token.empty()) {
    return unsupported_import_item(name, raw, msg::kNeedsSubscriptionLogin);
  }
  // Sorting waits until the mapper has added its own models to the collected ones.
  sort_model_ids(m.models);
  // Only the boolean true pauses the entry; a missing "disabled" leaves it active.
  const bool paused = core::is_true(core::member(settings, "disabled"));
  return classify_import_endpoint(name, std::move(m.candidate), std::move(m.models), raw, paused, local_ports);
}

}  // namespace qv::migration
