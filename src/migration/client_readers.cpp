/*
 * Reads the settings files of several coding clients, and of a previous edition, into import
 * items. The source name picks a reader; each parses its file, passes over entries this program
 * wrote itself, and reshapes the others into settings that map_cc_switch_entry understands.
 * Readers of clients with many entries add them through add_entry, which applies the item limit
 * through map_client_provider_entry. The previous edition's records skip that mapping and go to
 * classify_import_endpoint. A structural error ends a reader with a message and no items, while an
 * entry that cannot be carried over may remain in the list as unsupported.
 */
#include "migration/client_readers.hpp"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "catalog/codex_model_catalog.hpp"
#include "clients/codex_config.hpp"
#include "clients/jsonc.hpp"
#include "core/client_routes.hpp"
#include "core/import_file.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "core/toml_helpers.hpp"
#include "migration/cc_switch_entry.hpp"
#include "migration/messages.hpp"
#include "migration/reused_logins.hpp"
#include "platform/fs.hpp"

namespace qv::migration {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using Items = std::vector<ImportItem>;
using Answer = std::expected<Items, std::string>;

// This program's own entries in the clients' files.
constexpr std::string_view kOwnProviderKey = "qel_vask";
constexpr std::string_view kOwnDroidModelPrefix = "custom:qel_vask/";

std::unexpected<std::string> fail(const char* message) { return std::unexpected(std::string(message)); }

// A client's text file through the same guarded read as every other source:
// no link, FIFO or device, and nothing past the import cap.
std::expected<std::string, std::string> read_client_text(const fs::path& path, const char* unreadable) {
  // The result has two layers: an error, and a success that may still hold no text. The empty
  // success and an operating system error both get the caller's message; other read errors are
  // reported as a file that is not regular.
  auto raw = platform::read_regular(path, core::kImportFileCap);
  if (!raw) {
    if (raw.error().kind == platform::ReadError::Kind::os) return fail(unreadable);
    return fail(core::msg::kImportFileNotRegular);
  }
  if (!*raw) return fail(unreadable);
  return std::move(**raw);
}

// The settings shape the mapping reads for clients without a format of their own in it.
json::value pi_settings(const json::value& base_url, const json::value& key, std::string_view api,
                        const json::value& model, const json::value& headers) {
  // The mapping expects a list of models, so the single one is wrapped. A null model gives a list
  // holding null, not an empty list.
  return json::object{
      {"baseUrl", base_url}, {"apiKey", key}, {"api", api}, {"models", json::array{model}}, {"headers", headers}};
}

// The list serves twice here: its size is tested against the limit before mapping, and the new
// item is then appended. Entries a reader skips beforehand do not count.
std::expected<void, std::string> add_entry(Items& items, std::string_view client, std::string_view name,
                                           const json::value& settings) {
  auto item = map_client_provider_entry(items, client, name, settings);
  if (!item) return std::unexpected(item.error());
  items.push_back(std::move(*item));
  return {};
}

// Reads clients that keep a map from provider key to settings. The entries already have a shape
// the mapping reads, so they are passed on unchanged.
Answer read_provider_map_clients(const json::value& document, std::string_view client) {
  const json::value* providers = core::member(document, "provider");
  // The plural name is tried only when "provider" is missing altogether. With "provider" set to
  // null the answer is an empty list, even if "providers" has entries.
  if (providers == nullptr) providers = core::member(document, "providers");
  if (providers == nullptr || providers->is_null()) return Items{};
  if (!providers->is_object()) return fail(msg::kClientProvidersUnsupported);
  Items items;
  for (const auto& [key, entry] : providers->get_object()) {
    if (key == kOwnProviderKey) continue;
    std::string name = first_text_field(entry, {"name"});
    if (name.empty()) name = std::string(key);
    if (auto added = add_entry(items, client, name, entry); !added) return std::unexpected(added.error());
  }
  return items;
}

// The exact provider name picks the protocol. Any other value, an empty one included, becomes
// "unsupported", so that the entry still reaches the mapping instead of vanishing here.
std::string_view droid_api(std::string_view provider) {
  if (provider == "anthropic") return "anthropic-messages";
  if (provider == "openai") return "openai-responses";
  if (provider == "generic-chat-completion-api") return "openai-completions";
  return "unsupported";
}

// A missing or null model list means there is nothing to import, whereas a value of another type
// is an error for the whole file.
Answer read_droid(const json::value& document) {
  const json::value* models = core::member(document, "customModels");
  if (models == nullptr || models->is_null()) return Items{};
  if (!models->is_array()) return fail(msg::kDroidModelsUnsupported);
  Items items;
  for (const json::value& m : models->get_array()) {
    if (core::json_str(m, "id").starts_with(kOwnDroidModelPrefix)) continue;
    // The first of these fields that has text names the item, so a model without a display name is
    // listed under its model name or id.
    const std::string name = first_text_field(m, {"displayName", "model", "id"});
    const json::value settings = pi_settings(
        json::string(first_text_field(m, {"baseUrl", "baseURL"})), core::member_or_null(m, "apiKey"),
        droid_api(core::json_str(m, "provider")), core::member_or_null(m, "model"), core::member_or_null(m, "headers"));
    if (auto added = add_entry(items, "droid", name, settings); !added) return std::unexpected(added.error());
  }
  return items;
}

// Accepts either a bare array of models or an object with a "models" array. Unlike the Droid
// reader, it reports an error when neither is found.
Answer read_codebuddy(const json::value& document, std::string_view client) {
  const json::array* models = document.if_array();
  if (models == nullptr) models = core::as_array(core::member(document, "models"));
  if (models == nullptr) return fail(msg::kClientModelsMissing);
  constexpr std::pair<std::string_view, std::string_view> kSuffixes[] = {
      {"/chat/completions", "openai-completions"},
      {"/responses", "openai-responses"},
      {"/v1/messages", "anthropic-messages"},
  };
  Items items;
  for (const json::value& m : *models) {
    if (core::json_str(m, "vendor") == kOwnProviderKey) continue;
    // These models store the full request address, from which both base address and protocol are
    // derived. An address ending in "/v1/chat/completions" is cut to end in "/v1" and gives
    // "openai-completions"; one ending in "/v1/messages" loses the "/v1" as well. With no matching
    // ending, a trailing slash included, the address stays whole and the protocol is
    // "unsupported".
    std::string address = core::json_str(m, "url");
    std::string_view api = "unsupported";
    for (const auto& [suffix, suffix_api] : kSuffixes) {
      if (!address.ends_with(suffix)) continue;
      address.resize(address.size() - suffix.size());
      api = suffix_api;
      // Stops after one cut. Otherwise an address ending in "/responses/chat/completions" would
      // lose the first suffix, then match "/responses" and be cut again under the wrong protocol.
      break;
    }
    const std::string name = first_text_field(m, {"name", "id"});
    const json::value settings = pi_settings(json::string(address), core::member_or_null(m, "apiKey"), api,
                                             core::member_or_null(m, "id"), core::member_or_null(m, "headers"));
    if (auto added = add_entry(items, client, name, settings); !added) return std::unexpected(added.error());
  }
  return items;
}

// An explicit wire API decides by itself. Only when it is empty does the provider type's protocol
// count, and then only "openai" gives a result; an unknown wire API is unsupported even for such a
// provider.
std::string_view qwen_api(std::string_view wire_api, bool openai_provider) {
  if (wire_api == "responses") return "openai-responses";
  if (wire_api == "chat" || wire_api == "chat-completions") return "openai-completions";
  if (wire_api.empty() && openai_provider) return "openai-completions";
  return "unsupported";
}

Answer read_qwen(const json::value& document) {
  const json::value* providers = core::member(document, "modelProviders");
  if (providers == nullptr || providers->is_null()) return Items{};
  if (!providers->is_object()) return fail(msg::kQwenProvidersUnsupported);
  const json::value& env = core::member_or_null(document, "env");
  const json::value& protocols = core::member_or_null(document, "providerProtocol");
  Items items;
  for (const auto& [type, list] : providers->get_object()) {
    // This program's own list is skipped before its type is checked, so its shape cannot fail the
    // import of the others.
    if (type == kOwnProviderKey) continue;
    if (!list.is_array()) return fail(msg::kQwenEntryUnsupported);
    // The protocol is declared per provider type, not per model, so one lookup serves the whole
    // list.
    const bool openai_provider = core::json_str(protocols, type) == "openai";
    for (const json::value& m : list.get_array()) {
      std::string key = first_text_field(m, {"apiKey"});
      // A key written in the model wins. Otherwise "envKey" names a member of the file's own "env"
      // object: with "envKey" set to "MY_KEY", the value of env.MY_KEY is taken. The process
      // environment is not consulted.
      if (key.empty()) key = core::json_str(env, core::json_str(m, "envKey"));
      const std::string name = first_text_field(m, {"name", "id"});
      const json::value settings =
          pi_settings(core::member_or_null(m, "baseUrl"), json::string(key),
                      qwen_api(core::json_str(m, "wireApi"), openai_provider), core::member_or_null(m, "id"),
                      core::member_or_null(core::member_or_null(m, "generationConfig"), "customHeaders"));
      if (auto added = add_entry(items, "qwen-code", name, settings); !added) return std::unexpected(added.error());
    }
  }
  return items;
}

// The file is read and parsed before the client is told apart, so a broken file is an error even
// for a client whose settings cannot be imported.
Answer read_wired_client(const fs::path& path, std::string_view client) {
  auto text = read_client_text(path, msg::kClientConfigUnreadable);
  if (!text) return std::unexpected(text.error());
  auto document = clients::parse_jsonc_value(*text);
  if (!document) return std::unexpected(document.error());
  // These four share the provider map layout; a client added here must use it too.
  if (client == "opencode" || client == "mimo-code" || client == "pi" || client == "crush") {
    return read_provider_map_clients(*document, client);
  }
  if (client == "droid") return read_droid(*document);
  if (client == "codebuddy-code" || client == "workbuddy") return read_codebuddy(*document, client);
  if (client == "qwen-code") return read_qwen(*document);
  // Cline and VS Code keep their model settings in formats of their own; Gemini
  // CLI and the rest speak a protocol the import does not carry over.
  const bool own_format = client == "cline" || client == "vscode";
  // One unsupported item stands for the whole file, so the user sees the client listed with a
  // reason instead of an empty result.
  return Items{
      unsupported_import_item(client, *document, own_format ? msg::kClientFormatUnsupported : msg::kGeminiUnsupported)};
}

// The whole settings object is one provider entry, so a valid file gives exactly one item. There
// is no metadata in it, and an empty object takes that place.
Answer read_claude_settings(const fs::path& path, std::string_view source) {
  auto document = core::read_import_json_file(path);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) return fail(msg::kClaudeSettingsUnsupported);
  const json::value raw = json::object{{"source", source}, {"settings", *document}};
  return Items{map_cc_switch_entry("claude", "Claude", *document, json::object{}, raw, kKnownProxyPorts)};
}

// A configuration that this program wrote into Codex.
bool is_own_codex_config(const json::value& config) {
  // Either mark is enough: the active provider's id, or the name of the model catalog file. Only
  // the file name is compared, so the catalog's folder does not matter.
  if (core::json_str(config, "model_provider") == clients::kVaskProviderId) return true;
  const std::string catalog = core::json_str(config, "model_catalog_json");
  return !catalog.empty() && fs::path(catalog).filename() == catalog::kCodexModelCatalogFile;
}

// Gives at most one item, for the provider the configuration has active. The key may stand in that
// provider's section or in auth.json beside the configuration, and the section is looked at first.
Answer read_codex_config(const fs::path& path, std::string_view source, const std::optional<fs::path>& isolated_root) {
  auto text = read_client_text(path, msg::kCodexConfigUnreadable);
  if (!text) return std::unexpected(text.error());
  auto document = clients::parse_codex_toml(*text);
  if (!document) return fail(msg::kCodexTomlInvalid);
  // A conversion without a result counts as an empty configuration, which then falls back to the
  // default provider below.
  const json::value config = core::toml_to_json(&document->root()).value_or(json::object{});
  if (is_own_codex_config(config)) return Items{};

  std::string provider_id = core::json_str(config, "model_provider");
  if (provider_id.empty()) provider_id = std::string(clients::kOpenaiProviderId);
  const json::value& section = core::member_or_null(core::member_or_null(config, "model_providers"), provider_id);

  std::string key;
  // A token or the name of a key variable in the section makes auth.json irrelevant, so a login
  // left over there cannot take the provider's place.
  const bool key_in_config =
      !core::json_str(section, "experimental_bearer_token").empty() || !core::json_str(section, "env_key").empty();
  const fs::path auth_path = path.parent_path() / "auth.json";
  auto auth_info = platform::entry_info(auth_path);
  // Only a file known to be absent is skipped. If the look itself fails, the read below is still
  // attempted and its error reported, so that a key is not silently lost.
  if (!key_in_config && !(auth_info && auth_info->kind == platform::EntryKind::absent)) {
    // Must come before the read: an isolated run may not open a login outside its own folder.
    if (isolated_root && !core::is_path_within(auth_path, *isolated_root)) return fail(msg::kIsolatedAuthOutside);
    auto auth = core::read_import_json_file(auth_path);
    if (!auth) return std::unexpected(auth.error());
    key = first_text_field(*auth, {"OPENAI_API_KEY"});
    const bool chatgpt_login =
        core::as_object(core::member(*auth, "tokens")) != nullptr || core::json_str(*auth, "auth_mode") == "chatgpt";
    // An API key wins over a ChatGPT login in the same file. Only without a key is the login
    // itself imported.
    if (key.empty() && chatgpt_login) {
      auto login = import_codex_login(auth_path);
      if (login) return Items{std::move(*login)};
      // A login that cannot be imported does not fail the source. The item keeps the configuration
      // text but nothing from auth.json.
      return Items{unsupported_import_item("Codex", json::object{{"config", *text}}, msg::kNeedsSubscriptionLogin)};
    }
  }

  // The configuration goes on as its original TOML text, not as the JSON form used for the checks
  // above. The key is empty when the section names its own or auth.json is absent.
  const json::value settings = json::object{{"config", *text}, {"auth", json::object{{"OPENAI_API_KEY", key}}}};
  const json::value raw = json::object{{"source", source}, {"settings", settings}};
  return Items{map_cc_switch_entry("codex", "Codex", settings, json::object{}, raw, kKnownProxyPorts)};
}

}  // namespace

// The list is used for its size alone; appending the result is left to the caller. A list already
// at the limit is refused before any mapping.
std::expected<ImportItem, std::string> map_client_provider_entry(const Items& items, std::string_view client,
                                                                 std::string_view name, const json::value& settings) {
  if (items.size() >= kStoreItemLimit) return fail(msg::kTooManyItems);
  const std::string_view app_type = client == "opencode" || client == "mimo-code" ? "opencode" : "pi";
  // The true client name is kept here, because the app type passed on covers several clients.
  const json::value raw = json::object{{"source", client}, {"label", name}, {"settings", settings}};
  return map_cc_switch_entry(app_type, name, settings, json::object{}, raw, kKnownProxyPorts);
}

// Any source other than the two named ones is treated as a wired client's file. The isolated root
// concerns Codex alone, the one source with a separate login file.
std::expected<std::vector<ImportItem>, std::string> read_client_import_entries(
    const fs::path& path, std::string_view source, const std::optional<fs::path>& isolated_root) {
  if (source == "claude") return read_claude_settings(path, source);
  if (source == "codex") return read_codex_config(path, source, isolated_root);
  return read_wired_client(path, source);
}

std::expected<std::vector<ImportItem>, std::string> read_previous_edition_settings(const fs::path& path) {
  auto document = core::read_import_json_file(path);
  if (!document) return std::unexpected(document.error());
  // The nested position is preferred; a "connections" array at the top level is read only when the
  // nested one is missing or not an array.
  const json::array* connections = core::as_array(core::at_path(*document, {"providers", "connections"}));
  if (connections == nullptr) connections = core::as_array(core::member(*document, "connections"));
  if (connections == nullptr) return fail(msg::kPreviousConnectionsMissing);
  // The size is tested once for all connections, so those that end up unsupported count towards
  // the limit as well.
  if (connections->size() > kStoreItemLimit) return fail(msg::kTooManyItems);

  const json::value& imported_models = core::member_or_null(*document, "importedProviderModels");
  Items items;
  for (const json::value& entry : *connections) {
    const std::string name = first_text_field(entry, {"displayName", "id"});
    // A connection tied to a subscription account is sorted out before it is deserialized, so it
    // costs one unsupported item. Any other record that cannot be deserialized fails the whole
    // file.
    if (!core::json_str(entry, "subscriptionAccountId").empty()) {
      items.push_back(unsupported_import_item(name, entry, msg::kNeedsSubscriptionLogin));
      continue;
    }
    auto provider = core::deserialize_provider(entry);
    if (!provider) return fail(msg::kPreviousFormatUnsupported);
    // An empty adapter takes over the Codex API format, or "auto" when that is empty too. An
    // adapter already set is left alone.
    if (provider->adapter.empty()) {
      provider->adapter = provider->codex_api_format.empty() ? std::string("auto") : provider->codex_api_format;
    }
    // The id and the Codex model are read here because the record is moved away below. The Codex
    // model is added before sorting, so it takes its place among the imported ones.
    std::vector<std::string> models = collect_model_ids(core::member_or_null(imported_models, provider->id));
    if (!provider->codex_model.empty()) models.push_back(provider->codex_model);
    sort_model_ids(models);
    items.push_back(
        classify_import_endpoint(name, std::move(*provider), std::move(models), entry, false, kKnownProxyPorts));
  }
  return items;
}

}  // namespace qv::migration
