/*
 * Turns a route into the edits that make one client send its requests to the local gateway,
 * returned as evidence entries. build_client_patches finds the client's files, checks the model
 * and offers the client to render_client_adapter; only when that gives no entries does it fill a
 * PatchInputs and pick a rule. A rule reads the present file where its edit depends on what is
 * there, then has apply_json_patches or dotenv_entry produce one entry per file. An error in a
 * later file discards the entries already built, so a client gets its whole set or none.
 */
#include "clients/client_patches.hpp"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "clients/client_model.hpp"
#include "clients/dotenv.hpp"
#include "clients/harness_config.hpp"
#include "clients/json_patches.hpp"
#include "clients/jsonc.hpp"
#include "clients/messages.hpp"
#include "core/guarded_file.hpp"
#include "core/json_access.hpp"

namespace qv::clients {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// The same text is written out inside literals below ("qel_vask/selected", "custom:qel_vask/" and
// the prefix of the model reference), so all of them must change together. The Droid and CodeBuddy
// rules also recognise their own earlier entries by it.
constexpr std::string_view kProviderId = "qel_vask";
constexpr std::string_view kDisplayName = "Qel Vask";

// What one client's rule works with: its files, the gateway base address B, the
// route model M and the model reference R.
struct PatchInputs {
  // In the order resolve_client_config_paths gives them. The rules index [0] and [1] without a
  // check of their own, relying on build_client_patches to have compared the count first.
  std::vector<fs::path> paths;
  std::string base;
  std::string model;
  std::string reference;
};

// A missing file reads as an empty object, so the rules need no separate case for it; a file that
// fails to read or parse is an error and is not taken for an empty one.
std::expected<json::value, std::string> read_document(const fs::path& path) {
  auto read = core::read_regular_file(path, core::kCap16MiB);
  if (!read) return std::unexpected(read.error());
  return parse_jsonc_value(read->has_value() ? std::string_view(**read) : std::string_view("{}"));
}

std::expected<EvidenceEntries, std::string> one_entry(const fs::path& file, const std::vector<JsonPatch>& patches) {
  auto entry = apply_json_patches(file, patches);
  if (!entry) return std::unexpected(entry.error());
  return EvidenceEntries{std::move(*entry)};
}

// Compares whole JSON values, so an element that is not a string never matches.
bool holds_string(const json::array& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(), [&](const json::value& item) { return item == json::value(text); });
}

// Chooses between two layouts of the same file: "providers" when that member exists or "$schema"
// contains "v2" anywhere, else "provider". For model "m-1" the first keys the model by its own
// name and selects "qel_vask/m-1"; the second uses the fixed key "selected", so the selection
// "qel_vask/selected" stays the same for every model and only the id and name inside change.
std::expected<EvidenceEntries, std::string> opencode_entries(const PatchInputs& in) {
  auto document = read_document(in.paths[0]);
  if (!document) return std::unexpected(document.error());
  const std::string schema = core::json_str(*document, "$schema");
  const bool providers_shape =
      core::member(*document, "providers") != nullptr || schema.find("v2") != std::string::npos;
  const std::string address = in.base + "/v1";
  if (providers_shape) {
    json::object provider{
        {"name", kDisplayName},
        {"package", "@opencode/ai/providers/openai-compatible"},
        {"settings", json::object{{"baseURL", address}, {"apiKey", kPlaceholderKey}}},
        {"models", json::object{{in.model, json::object{{"name", in.model}}}}},
    };
    return one_entry(in.paths[0], {{{"providers", std::string(kProviderId)}, std::move(provider)},
                                   {{"model"}, json::value(in.reference)}});
  }
  json::object provider{
      {"name", kDisplayName},
      {"npm", "@ai-sdk/openai-compatible"},
      {"options", json::object{{"baseURL", address}, {"apiKey", kPlaceholderKey}}},
      {"models", json::object{{"selected", json::object{{"id", in.model}, {"name", in.model}}}}},
  };
  return one_entry(in.paths[0], {{{"provider", std::string(kProviderId)}, std::move(provider)},
                                 {{"model"}, "qel_vask/selected"}});
}

// Makes by hand the evidence entry for a dotenv file, marked with "env". A missing file and an
// empty one both give an empty "before", so "beforeExisted" is what tells them apart.
std::expected<json::object, std::string> dotenv_entry(const fs::path& file,
                                                      const std::vector<std::pair<std::string, std::string>>& values) {
  auto read = core::read_regular_file(file, core::kCap16MiB);
  if (!read) return std::unexpected(read.error());
  const bool existed = read->has_value();
  const std::string before = existed ? **read : std::string();
  std::string text = before;
  json::array records;
  for (const auto& [key, value] : values) {
    // The duplicate check and the earlier value use the untouched text, while dotenv_set builds on
    // the result of the previous round; each record therefore describes what the file held before
    // any of these edits.
    if (auto single = reject_duplicate_env_vars(before, key); !single) return std::unexpected(single.error());
    std::optional<std::string> previous = dotenv_get(before, key);
    // A null "before" means the key was absent, which differs from a key set to an empty value.
    records.push_back(json::object{
        {"key", key}, {"before", previous ? json::value(*previous) : json::value()}, {"managed", value}});
    text = dotenv_set(text, key, value);
  }
  return json::object{{"file", file.string()}, {"before", before},           {"beforeExisted", existed},
                      {"content", text},       {"patches", std::move(records)}, {"env", true}};
}

// The address goes in without the "/v1" that the other rules here append to it.
std::expected<EvidenceEntries, std::string> gemini_cli_entries(const PatchInputs& in) {
  auto settings = one_entry(in.paths[0], {{{"model", "name"}, json::value(in.model)},
                                          {{"security", "auth", "selectedType"}, "gemini-api-key"}});
  if (!settings) return settings;
  auto env = dotenv_entry(in.paths[1], {{"GOOGLE_GEMINI_BASE_URL", in.base}, {"GEMINI_API_KEY", std::string(kPlaceholderKey)}});
  if (!env) return std::unexpected(env.error());
  settings->push_back(std::move(*env));
  return settings;
}

std::expected<EvidenceEntries, std::string> qwen_code_entries(const PatchInputs& in) {
  json::object provider{
      {"id", in.model},
      {"name", in.model},
      {"baseUrl", in.base + "/v1"},
      {"envKey", kGatewayKeyVariable},
      {"wireApi", "chat-completions"},
      // The literal placeholder: Qwen Code fills in its session id itself.
      {"generationConfig", json::object{{"customHeaders", json::object{{"x-session-id", "${session_id}"}}}}},
  };
  // The provider entry names its key only through "envKey", so the "env" patch must set that same
  // variable; likewise the provider id has to be equal under "modelProviders" and
  // "providerProtocol".
  return one_entry(in.paths[0], {
                                    {{"modelProviders", std::string(kProviderId)}, json::array{std::move(provider)}},
                                    {{"providerProtocol", std::string(kProviderId)}, "openai"},
                                    {{"env", std::string(kGatewayKeyVariable)}, json::value(kPlaceholderKey)},
                                    {{"security", "auth", "selectedType"}, "openai"},
                                    {{"model", "name"}, json::value(in.model)},
                                });
}

std::expected<EvidenceEntries, std::string> pi_entries(const PatchInputs& in) {
  json::object provider{
      {"baseUrl", in.base + "/v1"},
      {"api", "openai-completions"},
      {"apiKey", kPlaceholderKey},
      {"models", json::array{json::object{{"id", in.model}, {"name", in.model}}}},
  };
  auto entries = one_entry(in.paths[0], {{{"providers", std::string(kProviderId)}, std::move(provider)}});
  if (!entries) return entries;
  // The second file is parsed here only to look at "enabledModels"; the edit itself is made from
  // the path by apply_json_patches below.
  auto settings = read_document(in.paths[1]);
  if (!settings) return std::unexpected(settings.error());
  std::vector<JsonPatch> patches{{{"defaultProvider"}, json::value(kProviderId)}, {{"defaultModel"}, json::value(in.model)}};
  if (const json::value* enabled = core::member(*settings, "enabledModels")) {
    if (!enabled->is_array()) return std::unexpected(std::string(msg::kPiEnabledModelsNotArray));
    json::array list = enabled->get_array();
    // An absent or empty list gets no patch. A list with entries must also contain the new
    // reference: ["a"] becomes ["a", "qel_vask/m-1"] for model "m-1", and a list that already
    // holds it is not given a second copy.
    if (!list.empty()) {
      if (!holds_string(list, in.reference)) list.emplace_back(in.reference);
      patches.push_back({{"enabledModels"}, std::move(list)});
    }
  }
  auto second = apply_json_patches(in.paths[1], patches);
  if (!second) return std::unexpected(second.error());
  entries->push_back(std::move(*second));
  return entries;
}

std::expected<EvidenceEntries, std::string> droid_entries(const PatchInputs& in) {
  auto document = read_document(in.paths[0]);
  if (!document) return std::unexpected(document.error());
  json::array list;
  if (const json::value* models = core::member(*document, "customModels")) {
    if (!models->is_array()) return std::unexpected(std::string(msg::kDroidCustomModelsNotArray));
    for (const json::value& element : models->get_array()) {
      // Entries from an earlier takeover are left out and one new entry is appended after the
      // loop, so repeating the takeover keeps a single managed entry while the user's own models
      // stay in their order.
      if (core::json_str(element, "id").starts_with("custom:qel_vask/")) continue;
      list.push_back(element);
    }
  }
  list.push_back(json::object{{"id", "custom:qel_vask/default"},
                              {"model", in.model},
                              {"displayName", std::string(kDisplayName) + " " + in.model},
                              {"baseUrl", in.base + "/v1"},
                              {"apiKey", kPlaceholderKey},
                              {"provider", "generic-chat-completion-api"}});
  // The id is fixed, so this selection does not depend on the model name; it must equal the id of
  // the entry appended above.
  return one_entry(in.paths[0], {{{"customModels"}, std::move(list)},
                                 {{"sessionDefaultSettings", "model"}, "custom:qel_vask/default"}});
}

// The models file may be a bare array or an object with a "models" array; the edit keeps whichever
// shape is found. A missing file reads as an object and so gets the "models" member.
std::expected<EvidenceEntries, std::string> codebuddy_entries(const PatchInputs& in) {
  auto document = read_document(in.paths[0]);
  if (!document) return std::unexpected(document.error());
  const bool whole_array = document->is_array();
  json::array source;
  if (whole_array) {
    source = document->get_array();
  } else if (const json::value* models = core::member(*document, "models")) {
    if (!models->is_array()) return std::unexpected(std::string(msg::kModelsNotArray));
    source = models->get_array();
  }
  json::array list;
  for (const json::value& element : source) {
    // Drops what an earlier takeover added, recognised by vendor and not by id, because the id
    // contains the model name and changes with it.
    if (core::json_str(element, "vendor") == kProviderId) continue;
    list.push_back(element);
  }
  list.push_back(json::object{{"id", in.reference},
                              {"name", std::string(kDisplayName) + " " + in.model},
                              {"vendor", kProviderId},
                              {"apiKey", kPlaceholderKey},
                              {"url", in.base + "/v1/chat/completions"},
                              {"supportsToolCall", true}});
  // An empty path addresses the document root, which is how a bare array is replaced as a whole.
  std::vector<JsonPatch> patches{{whole_array ? JsonPath{} : JsonPath{"models"}, std::move(list)}};
  if (!whole_array) {
    // Only an object can carry this list. Unlike Pi's list, an empty one is extended too: []
    // becomes ["qel_vask/m-1"] for model "m-1".
    if (const json::value* available = core::member(*document, "availableModels")) {
      if (!available->is_array()) return std::unexpected(std::string(msg::kAvailableModelsNotArray));
      json::array models = available->get_array();
      if (!holds_string(models, in.reference)) models.emplace_back(in.reference);
      patches.push_back({{"availableModels"}, std::move(models)});
    }
  }
  auto entries = one_entry(in.paths[0], patches);
  if (!entries) return entries;
  // The selected model lives in the second file and must equal the id given to the new entry,
  // which is the reference and not the bare model name.
  auto settings = apply_json_patches(in.paths[1], {{{"model"}, json::value(in.reference)}});
  if (!settings) return std::unexpected(settings.error());
  entries->push_back(std::move(*settings));
  return entries;
}

std::expected<EvidenceEntries, std::string> crush_entries(const PatchInputs& in) {
  json::object provider{
      {"type", "openai-compat"},
      {"name", kDisplayName},
      {"base_url", in.base + "/v1"},
      {"api_key", kPlaceholderKey},
      {"models", json::array{json::object{{"id", in.model}, {"name", in.model}}}},
  };
  auto entries = one_entry(in.paths[0], {{{"providers", std::string(kProviderId)}, std::move(provider)}});
  if (!entries) return entries;
  const json::object choice{{"provider", kProviderId}, {"model", in.model}};
  // Both model sizes get the same choice, so neither is left on another provider; the provider
  // itself is defined in the first file.
  auto data = apply_json_patches(in.paths[1], {{{"models", "large"}, choice}, {{"models", "small"}, choice}});
  if (!data) return std::unexpected(data.error());
  entries->push_back(std::move(*data));
  return entries;
}

}  // namespace

std::expected<EvidenceEntries, std::string> build_client_patches(const TakeoverSource& source,
                                                                 std::string_view client_id, std::uint16_t port,
                                                                 const json::value& route) {
  // Refused before the path lookup, so the caller gets this message and not an empty list.
  if (client_id == "qoder") return std::unexpected(std::string(msg::kQoderManualKey));
  auto paths = resolve_client_config_paths(source.core, client_id, source.env);
  if (!paths) return std::unexpected(paths.error());
  // Comes before the model check, so a client without files succeeds with an empty list whatever
  // model the route names.
  if (paths->empty()) return EvidenceEntries{};
  const std::string model = core::json_str(route, "model");
  // Must stay ahead of the adapters, so that the clients they render are held to the same model
  // rules as those handled below.
  if (auto valid = validate_client_model(client_id, model); !valid) return std::unexpected(valid.error());

  auto adapted = render_client_adapter(source, client_id, port, route);
  if (!adapted) return std::unexpected(adapted.error());
  // Three outcomes: an error ended the call above, a value is the finished answer even if its list
  // is empty, and no value means the client is handled by a rule below.
  if (*adapted) return std::move(**adapted);

  PatchInputs in{std::move(*paths), gateway_client_base(port, client_id), model, "qel_vask/" + model};
  // These clients' rules use paths[1]. A new rule that reads a second file must be added here, or
  // a one-path list would be indexed past its end.
  const std::size_t needed =
      (client_id == "gemini-cli" || client_id == "pi" || client_id == "codebuddy-code" || client_id == "workbuddy" ||
       client_id == "crush")
          ? 2
          : 1;
  if (in.paths.size() < needed) return EvidenceEntries{};
  if (client_id == "opencode" || client_id == "mimo-code") return opencode_entries(in);
  if (client_id == "gemini-cli") return gemini_cli_entries(in);
  if (client_id == "qwen-code") return qwen_code_entries(in);
  if (client_id == "pi") return pi_entries(in);
  if (client_id == "droid") return droid_entries(in);
  if (client_id == "codebuddy-code" || client_id == "workbuddy") return codebuddy_entries(in);
  if (client_id == "crush") return crush_entries(in);
  return EvidenceEntries{};
}

}  // namespace qv::clients
