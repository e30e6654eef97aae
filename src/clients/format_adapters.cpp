/*
 * Turns a gateway route into evidence entries: one JSON object for each client file, made from the
 * file's present text and the text it should get. render_client_adapter is the way in. It resolves
 * the client's files, finds the route's connection, fills one AdapterContext and hands it to the
 * builder for that client. The builders read files but write none, and a failure on one file gives
 * up the whole result, so the caller gets entries for a complete takeover or an error.
 */
#include "clients/format_adapters.hpp"

#include <limits>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "catalog/catalog_identity.hpp"
#include "catalog/model_cache_file.hpp"
#include "catalog/protocol_choice.hpp"
#include "clients/harness_config.hpp"
#include "clients/installation_detection.hpp"
#include "clients/json_patches.hpp"
#include "clients/messages.hpp"
#include "clients/model_group.hpp"
#include "clients/toml_edits.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/toml_document.hpp"
#include "core/vorna.hpp"

namespace qv::clients {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Kimi Code's window when the catalog does not know the model's.
constexpr std::int64_t kDefaultKimiContext = 128000;

// Filled once in render_client_adapter and then read by the builders. `connection` points into the
// settings of the core state, so the context must not outlive that list or a change to it. The
// order of `paths` matters, because some builders pick files by position.
struct AdapterContext {
  std::vector<fs::path> paths;
  std::string model;
  std::string entry_address;
  const core::Provider* connection = nullptr;
  json::object catalog_entry;
  std::string protocol;
};

// This list and the branches in render_client_adapter must change together: the last branch there
// takes whatever is left as vscode, so an id added here alone would get the VS Code edits.
bool has_adapter(std::string_view client_id) {
  return client_id == "deepseek-harness" || client_id == "cline" || client_id == "vscode" ||
         client_id == "kimi-code" || client_id == "grok-build";
}

// The model's entry in the connection's cache file; any failure gives an empty
// object, since the adapters only take optional limits from it.
json::object cached_catalog_entry(const fs::path& data_root, std::string_view connection_id, std::string_view model) {
  auto read = core::read_regular_file(catalog::model_cache_file_name(data_root, connection_id), core::kCap64MiB);
  if (!read || !read->has_value()) return {};
  auto document = core::parse_json(**read);
  if (!document) return {};
  const json::array* entries = core::as_array(core::member(*document, "entries"));
  if (!entries) return {};
  for (const json::value& entry : *entries) {
    if (entry.is_object() && core::as_string(core::member(entry, "id")) == model) return entry.get_object();
  }
  return {};
}

using KeyedValues = std::vector<std::pair<core::TomlPath, core::TomlValue>>;

// Parses the file, sets each key in turn and prints the document as the new content. "keys"
// records the paths without their values, each as an array of names. A missing file and an empty
// one both give an empty "before", so "beforeExisted" is what tells them apart. A file that does
// not parse is refused rather than replaced.
std::expected<EvidenceEntries, std::string> toml_entry(const fs::path& file, const KeyedValues& keys) {
  auto read = core::read_regular_file(file, core::kCap16MiB);
  if (!read) return std::unexpected(read.error());
  const bool existed = read->has_value();
  const std::string before = existed ? **read : std::string();
  auto document = core::TomlDocument::parse(before);
  if (!document) return std::unexpected(std::string(msg::kTomlUnreadable));
  json::array key_list;
  for (const auto& [path, value] : keys) {
    if (auto set = toml_set_path(*document, path, value); !set) return std::unexpected(set.error());
    json::array names;
    for (const std::string& name : path) names.emplace_back(name);
    key_list.push_back(std::move(names));
  }
  return EvidenceEntries{json::object{{"file", file.string()},
                                      {"before", before},
                                      {"beforeExisted", existed},
                                      {"content", document->print()},
                                      {"toml", true},
                                      {"keys", std::move(key_list)}}};
}

std::expected<EvidenceEntries, std::string> kimi_code_entries(const TakeoverSource& source,
                                                              const AdapterContext& context) {
  std::int64_t window = kDefaultKimiContext;
  // The number may be held as signed or unsigned, and the TOML value takes a signed one, hence the
  // bound before the cast. A string, a fraction or an unsigned number above 9223372036854775807
  // leaves the default of 128000 in place.
  if (const json::value* stated = context.catalog_entry.if_contains("contextWindow")) {
    if (stated->is_int64()) {
      window = stated->get_int64();
    } else if (stated->is_uint64() &&
               stated->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      window = static_cast<std::int64_t>(stated->get_uint64());
    }
  }
  // One path step, slash included, so the settings land in a single table under "models".
  // default_model refers to that table by the same string, so the two must stay equal.
  const std::string model_key = "qel_vask/default";
  KeyedValues keys;
  keys.emplace_back(core::TomlPath{"providers", "qel_vask", "type"}, core::TomlValue::string("kimi"));
  keys.emplace_back(core::TomlPath{"providers", "qel_vask", "base_url"}, core::TomlValue::string(context.entry_address));
  keys.emplace_back(core::TomlPath{"providers", "qel_vask", "api_key"}, core::TomlValue::string(kPlaceholderKey));
  keys.emplace_back(core::TomlPath{"models", model_key, "provider"}, core::TomlValue::string("qel_vask"));
  keys.emplace_back(core::TomlPath{"models", model_key, "model"}, core::TomlValue::string(context.model));
  keys.emplace_back(core::TomlPath{"models", model_key, "max_context_size"}, core::TomlValue::integer(window));
  keys.emplace_back(core::TomlPath{"default_model"}, core::TomlValue::string(model_key));
  // Only Kimi Code's own home reads the capability list; the older shared
  // folder's reader refuses the key.
  const fs::path share_config =
      env_dir_or_home_default(source.core.isolated, source.env, "KIMI_SHARE_DIR",
                              client_home_dir(source.core, source.env) / ".kimi") /
      "config.toml";
  // This compares path spellings without asking the disk, so the shared folder has to be built
  // here from the same variable and default as the resolved path. front() relies on
  // render_client_adapter having returned early for an empty list.
  if (context.paths.front() != share_config) {
    keys.emplace_back(core::TomlPath{"models", model_key, "capabilities"},
                      *core::TomlValue::from_json(json::array{"tool_use"}));
  }
  return toml_entry(context.paths.front(), keys);
}

std::expected<EvidenceEntries, std::string> grok_build_entries(const AdapterContext& context) {
  // Names the table under "model" that holds the settings, and is also the value of "default" in
  // the separate "models" table. If the two differed, the default would point at a table that
  // these edits do not create.
  const std::string model_key = "qel_vask_default";
  KeyedValues keys;
  keys.emplace_back(core::TomlPath{"model", model_key, "model"}, core::TomlValue::string(context.model));
  keys.emplace_back(core::TomlPath{"model", model_key, "name"}, core::TomlValue::string(context.model));
  keys.emplace_back(core::TomlPath{"model", model_key, "base_url"}, core::TomlValue::string(context.entry_address));
  keys.emplace_back(core::TomlPath{"model", model_key, "api_key"}, core::TomlValue::string(kPlaceholderKey));
  keys.emplace_back(core::TomlPath{"model", model_key, "api_backend"}, core::TomlValue::string("chat_completions"));
  keys.emplace_back(core::TomlPath{"models", "default"}, core::TomlValue::string(model_key));
  keys.emplace_back(core::TomlPath{"features", "campaigns"}, core::TomlValue::boolean(false));
  return toml_entry(context.paths.front(), keys);
}

// Pairs files and patch lists by position and stops at the shorter of the two, so with three files
// and four lists the last list is not applied. The first file that fails ends the loop, and
// entries already built are discarded.
std::expected<EvidenceEntries, std::string> patch_files(const std::vector<fs::path>& files,
                                                        const std::vector<std::vector<JsonPatch>>& patches) {
  EvidenceEntries entries;
  for (std::size_t index = 0; index < files.size() && index < patches.size(); ++index) {
    auto entry = apply_json_patches(files[index], patches[index]);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<EvidenceEntries, std::string> cline_entries(const TakeoverSource& source,
                                                          const AdapterContext& context) {
  // The installed version is checked before any configuration file is read, so an unsupported
  // installation ends with a message and no entries.
  if (!client_supports_model_management(installation_context(source.core, source.env, source.line_mode), "cline")) {
    return std::unexpected(std::string(msg::kClineNeedsUpdate));
  }
  const std::string& model = context.model;
  const std::string& address = context.entry_address;
  const std::string provider = "openai-compatible";
  // The lists follow the order of context.paths: provider settings, then the provider's model
  // list, then the choices for act and plan mode, and last the file that takes the key alone.
  // Reordering either side would put settings, or the key, into the wrong file. A model id is one
  // step of a path, so an id with dots or slashes in it still names one member.
  std::vector<std::vector<JsonPatch>> patches{
      {
          {{"version"}, 1},
          {{"lastUsedProvider"}, json::value(provider)},
          {{"providers", provider, "settings", "provider"}, json::value(provider)},
          {{"providers", provider, "settings", "model"}, json::value(model)},
          {{"providers", provider, "settings", "baseUrl"}, json::value(address)},
          {{"providers", provider, "settings", "apiKey"}, json::value(kPlaceholderKey)},
      },
      {
          {{"providers", provider, "provider", "name"}, "OpenAI Compatible"},
          {{"providers", provider, "provider", "baseUrl"}, json::value(address)},
          {{"providers", provider, "provider", "defaultModelId"}, json::value(model)},
          {{"providers", provider, "models", model, "id"}, json::value(model)},
          {{"providers", provider, "models", model, "name"}, json::value(model)},
      },
      {
          {{"actModeApiProvider"}, "openai"},
          {{"planModeApiProvider"}, "openai"},
          {{"actModeOpenAiModelId"}, json::value(model)},
          {{"planModeOpenAiModelId"}, json::value(model)},
          {{"openAiBaseUrl"}, json::value(address)},
          {{"actModeOpenAiModelInfo"}, nullptr},
          {{"planModeOpenAiModelInfo"}, nullptr},
      },
      {
          {{"openAiApiKey"}, json::value(kPlaceholderKey)},
      },
  };
  return patch_files(context.paths, patches);
}

std::expected<EvidenceEntries, std::string> vscode_entries(const TakeoverSource& source,
                                                           const AdapterContext& context) {
  if (!client_supports_model_management(installation_context(source.core, source.env, source.line_mode), "vscode")) {
    return std::unexpected(std::string(msg::kVscodeNeedsUpdate));
  }
  // The group is built once from the connection's cached models and then shared by every
  // chatLanguageModels.json among the paths. Each other path is treated as a settings file and
  // gets the default model alone. A failure here comes before any of those files is read.
  auto models = catalog::load_connection_model_cache(source.core, *context.connection, true);
  if (!models) return std::unexpected(models.error());
  auto group = copilot_model_entries(*models, context.model, context.entry_address, context.protocol);
  if (!group) return std::unexpected(group.error());
  EvidenceEntries entries;
  for (const fs::path& path : context.paths) {
    // "chat.defaultModel" is one member name with a dot in it, not a nested path.
    auto entry = path.filename() == "chatLanguageModels.json"
                     ? build_model_group(path, *group)
                     : apply_json_patches(path, {{{"chat.defaultModel"}, json::value(context.model)}});
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

// There is no slash at the end, so a caller can append "/v1" directly.
std::string gateway_client_base(std::uint16_t port, std::string_view client_id) {
  return fmt::format("http://127.0.0.1:{}/clients/{}", port, client_id);
}

// The three results map to themselves, so normalizing twice changes nothing. The comparison is
// exact: "messages" gives "anthropic-messages", but "Messages" or an empty string falls through to
// "openai-completions".
std::string normalize_adapter_protocol(std::string_view protocol) {
  if (protocol == "responses" || protocol == "openai-responses") return "openai-responses";
  if (protocol == "anthropic" || protocol == "messages" || protocol == "anthropic-messages") {
    return "anthropic-messages";
  }
  return "openai-completions";
}

// There are three outcomes to tell apart: nullopt means the client has no adapter here, an error
// means the takeover cannot be rendered, and a list, even an empty one, means the client was
// handled. The steps build on each other, since the catalog and protocol lookups need both the
// model and the connection found before them.
std::expected<std::optional<EvidenceEntries>, std::string> render_client_adapter(const TakeoverSource& source,
                                                                                 std::string_view client_id,
                                                                                 std::uint16_t port,
                                                                                 const json::value& route) {
  if (!has_adapter(client_id)) return std::nullopt;
  auto paths = resolve_client_config_paths(source.core, client_id, source.env);
  if (!paths) return std::unexpected(paths.error());

  AdapterContext context;
  context.paths = std::move(*paths);
  context.model = core::json_str(route, "model");
  // The suffix goes to all five clients alike; harness_provider_object takes it off again when the
  // protocol is "anthropic-messages".
  context.entry_address = gateway_client_base(port, client_id) + "/v1";
  const std::string provider_id = core::json_str(route, "providerId");
  for (const core::Provider& connection : source.core.settings.connections) {
    if (connection.id == provider_id) {
      context.connection = &connection;
      break;
    }
  }
  if (context.connection == nullptr) return std::unexpected(std::string(msg::kConnectionMissing));
  context.catalog_entry = cached_catalog_entry(source.core.data_root, context.connection->id, context.model);
  context.protocol = normalize_adapter_protocol(catalog::catalog_model_protocol(
      source.core.data_root, catalog::CatalogConnection::of(*context.connection), context.model, "anthropic-messages"));
  // With no files to edit the answer is an empty list, not nullopt, which would send the caller on
  // to plain JSON patches. The test has to precede the builders, as the TOML ones take
  // paths.front() unchecked. It follows the connection test, so a missing connection is reported
  // even for a client without files.
  if (context.paths.empty()) return EvidenceEntries{};

  std::expected<EvidenceEntries, std::string> entries;
  if (client_id == "kimi-code") {
    entries = kimi_code_entries(source, context);
  } else if (client_id == "grok-build") {
    entries = grok_build_entries(context);
  } else if (client_id == "deepseek-harness") {
    // The braces fill HarnessInputs by position, so their order must follow the order of its
    // fields.
    entries = render_harness_entries(
        {context.paths, context.model, context.entry_address, context.catalog_entry, context.protocol});
  } else if (client_id == "cline") {
    entries = cline_entries(source, context);
  } else {
    entries = vscode_entries(source, context);
  }
  if (!entries) return std::unexpected(entries.error());
  return std::move(*entries);
}

}  // namespace qv::clients
