/*
 * Builds the model catalog file for the Codex client from resolved catalog entries. The client's
 * own model cache supplies a record per model, matched by slug. That record and the entry together
 * decide the context window and the compatibility settings, which apply_codex_model_fields stores
 * on entries and codex_catalog_entry writes into client models. write_model_catalog_file ties it
 * together: it adds the connection's configured model if needed, marks retired models, reads the
 * client cache, converts the entries and writes the file last. Entries must already be resolved,
 * because their recorded capability sources decide whether the entry or the record is believed.
 */
#include "catalog/codex_model_catalog.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "catalog/capability_resolution.hpp"
#include "catalog/model_filters.hpp"
#include "catalog/protocol_choice.hpp"
#include "catalog/registry_index.hpp"
#include "catalog/retired_models.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/url_helper.hpp"
#include "platform/text.hpp"
#include "traces/reference_match.hpp"

namespace qv::catalog {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// 2^53 - 1: up to here a double holds every integer exactly.
constexpr std::uint64_t kLargestSafeInteger = 9'007'199'254'740'991;

// Accepts either JSON integer representation; zero, negative numbers, floating-point numbers and a
// null pointer all give nothing.
std::optional<std::uint64_t> positive_integer(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64() && value->get_uint64() > 0) return value->get_uint64();
  if (value->is_int64() && value->get_int64() > 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

// Tolerates a null object, so lookups on an absent record or absent native data simply find
// nothing.
const json::value* field(const json::object* object, std::string_view key) {
  return object ? object->if_contains(key) : nullptr;
}

std::string_view text_field(const json::object* object, std::string_view key) {
  const json::value* value = field(object, key);
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

bool is_false(const json::value* value) { return value && value->is_bool() && !value->get_bool(); }

const json::object* object_field(const json::object* object, std::string_view key) {
  const json::value* value = field(object, key);
  return value && value->is_object() ? &value->get_object() : nullptr;
}

// Empty when no source is recorded. Callers compare with "fallback", so a value without a recorded
// source counts as a real one.
std::string_view source_of(const json::object& entry, std::string_view key) {
  return text_field(object_field(&entry, "capabilitySources"), key);
}

// The part after the last "/" of the stripped id, which lets a vendor-prefixed model still be
// recognised by its name.
std::string model_name(const json::object& entry) {
  std::string stripped = traces::strip_models_prefix(text_field(&entry, "id"));
  auto slash = stripped.rfind('/');
  return slash == std::string::npos ? stripped : stripped.substr(slash + 1);
}

// Strictness concerns read errors only. A read without content and text that is not valid JSON
// give an empty cache in both modes.
std::expected<CodexModelCache, std::string> read_cache(const fs::path& codex_home, bool strict) {
  CodexModelCache cache;
  auto read = core::read_regular_file(codex_home / kCodexModelCacheFile, core::kCap64MiB);
  if (!read) {
    if (strict) return std::unexpected(read.error());
    return cache;
  }
  if (!read->has_value()) return cache;
  if (auto parsed = core::parse_json(**read)) cache.document = std::move(*parsed);
  return cache;
}

// One client setting: native_key finds it in the entry's nativeCapabilities, codex_key finds it in
// the client's record and names it in the result. The kind selects the validation, and choices
// matters only for the choice kind.
struct Setting {
  std::string_view codex_key;
  std::string_view native_key;
  enum Kind { integer, boolean, choice } kind;
  std::initializer_list<std::string_view> choices;
};

const std::array<Setting, 6>& settings_table() {
  static const std::array<Setting, 6> table{{
      {"auto_compact_token_limit", "autoCompactTokenLimit", Setting::integer, {}},
      {"effective_context_window_percent", "effectiveContextWindowPercent", Setting::integer, {}},
      {"supports_search_tool", "supportsSearchTool", Setting::boolean, {}},
      {"support_verbosity", "supportVerbosity", Setting::boolean, {}},
      {"default_verbosity", "defaultVerbosity", Setting::choice, {"low", "medium", "high"}},
      {"web_search_tool_type", "webSearchToolType", Setting::choice, {"text", "text_and_image"}},
  }};
  return table;
}

// W * 9 / 10 without the product overflowing.
std::uint64_t ninety_percent(std::uint64_t window) { return (window / 10) * 9 + ((window % 10) * 9) / 10; }

// Compares the host alone, ignoring case, so the path plays no part; an address that does not
// parse is not a match.
bool is_deepseek_api(std::string_view base_url) {
  auto parsed = core::parse_uri_strict(platform::trim_space(base_url));
  return parsed && platform::iequals_ascii(parsed->host(), kDeepSeekApiHost);
}

// Keeps order and duplicates and skips elements that are not strings; unknown levels are filtered
// by the caller.
std::vector<std::string> reasoning_levels_of(const json::object& entry) {
  std::vector<std::string> levels;
  if (const json::value* list = entry.if_contains("reasoningLevels"); list && list->is_array()) {
    for (const json::value& item : list->get_array()) {
      if (item.is_string()) levels.emplace_back(item.get_string());
    }
  }
  return levels;
}

std::string entry_protocol(const core::Provider& connection, const json::object& entry) {
  return entry_upstream_protocol(connection.codex_api_format, &entry, "responses");
}

}  // namespace

// Compares whole JSON values, so an id matches only a slug of the same type and content, and the
// first match wins. The result points into document and is valid only while this cache is alive
// and unchanged.
const json::object* CodexModelCache::record(const json::value& id) const {
  if (!document.is_object()) return nullptr;
  const json::value* models = document.get_object().if_contains("models");
  if (models == nullptr || !models->is_array()) return nullptr;
  for (const json::value& model : models->get_array()) {
    if (!model.is_object()) continue;
    const json::value* slug = model.get_object().if_contains("slug");
    if (slug && *slug == id) return &model.get_object();
  }
  return nullptr;
}

// Dereferencing is sound because read_cache returns an error only in strict mode.
CodexModelCache read_codex_model_cache(const fs::path& codex_home) { return *read_cache(codex_home, false); }

std::expected<CodexModelCache, std::string> read_codex_model_cache_strict(const fs::path& codex_home) {
  return read_cache(codex_home, true);
}

// Picks the window from the first limit present: the entry's recommendation, its native window,
// then the record's. A reliable contextWindow can only lower that limit: 400000 with a limit of
// 272000 gives 272000, while 128000 gives 128000. Without a limit, an unreliable context gives the
// fallback of 262144.
std::uint64_t codex_context_window(const json::object& entry, const json::object* record) {
  std::uint64_t context = 0;
  if (const json::value* value = entry.if_contains("contextWindow")) {
    if (value->is_uint64()) context = value->get_uint64();
    // A negative number leaves the context at 0, which makes it unreliable below.
    if (value->is_int64() && value->get_int64() >= 0) context = static_cast<std::uint64_t>(value->get_int64());
  }
  const bool reliable = context != 0 && source_of(entry, "contextWindow") != "fallback";
  auto bounded_by = [&](std::uint64_t limit) { return reliable && context < limit ? context : limit; };
  if (auto limit = positive_integer(entry.if_contains("recommendedContextWindow"))) return bounded_by(*limit);
  if (auto limit = positive_integer(entry.if_contains("nativeCodexContextWindow"))) return bounded_by(*limit);
  if (auto limit = positive_integer(field(record, "context_window"))) return bounded_by(*limit);
  if (!reliable) return kFallbackContextWindow;
  // With no limit known, "gpt-" models are held to the fallback size: 400000 becomes 262144, while
  // 128000 stays.
  if (model_name(entry).starts_with("gpt-")) return std::min(context, kFallbackContextWindow);
  return context;
}

// Works out each setting from native data first and the client's record second, and returns three
// objects keyed by codex_key: the values, their sources, and the reasons a value was held back.
// The protocol matters only to the boolean settings, the window only to the compaction limit.
json::object codex_compatibility(const json::object& entry, const json::object* record, std::string_view protocol) {
  const json::object* native = object_field(&entry, "nativeCapabilities");
  const std::uint64_t window = codex_context_window(entry, record);
  json::object values;
  json::object sources;
  json::object restrictions;
  for (const Setting& setting : settings_table()) {
    const json::value* native_value = field(native, setting.native_key);
    const json::value* record_value = field(record, setting.codex_key);
    switch (setting.kind) {
      case Setting::integer: {
        const bool percent = setting.codex_key == "effective_context_window_percent";
        const std::uint64_t upper = percent ? 100 : kLargestSafeInteger;
        auto counts = [&](const json::value* value) -> std::optional<std::uint64_t> {
          auto number = positive_integer(value);
          // An out-of-range number is discarded, not clipped, so a native percentage of 150 gives
          // way to the record's.
          if (!number || *number > upper) return std::nullopt;
          return number;
        };
        std::optional<std::uint64_t> value = counts(native_value);
        if (!value) value = counts(record_value);
        const bool from_codex = value.has_value();
        sources[setting.codex_key] = from_codex ? "codex" : "fallback";
        // Only the percentage has a default. A missing compaction limit leaves the switch here,
        // with its source recorded as "fallback" but no value.
        if (!value && percent) value = 95;
        if (!value) break;
        // Compaction has to start before the window is full. For a window of 262144 the cap is
        // 26214 * 9 + 36 / 10 = 235929, so a limit of 250000 is lowered to that and noted as
        // restricted. Percentages were already checked against 100, so their cap never bites.
        const std::uint64_t cap = percent ? 100 : ninety_percent(window);
        // Without a value of its own the client keeps its automatic compaction default.
        if (percent || from_codex) values[setting.codex_key] = std::min(*value, cap);
        if (cap < *value) restrictions[setting.codex_key] = "client-context-limit";
        break;
      }
      case Setting::boolean: {
        bool value = false;
        std::string_view source = "fallback";
        // Native data decides when it is a boolean. Otherwise the record is believed only when it
        // says false: a true there describes the client's own service, so the value stays false
        // and the restriction says it is unconfirmed.
        if (native_value && native_value->is_bool()) {
          value = native_value->get_bool();
          source = "codex";
        } else if (is_false(record_value)) {
          source = "codex";
        } else if (core::is_true(record_value)) {
          restrictions[setting.codex_key] = "service-unconfirmed";
        }
        // A confirmed true is withdrawn on any protocol other than "responses", and the
        // restriction names the protocol responsible.
        if (value && source == "codex" && protocol != "responses") {
          value = false;
          source = "protocol";
          restrictions[setting.codex_key] = protocol;
        }
        values[setting.codex_key] = value;
        sources[setting.codex_key] = source;
        break;
      }
      case Setting::choice: {
        auto allowed = [&](const json::value* value) {
          return value && value->is_string() &&
                 std::find(setting.choices.begin(), setting.choices.end(), std::string_view(value->get_string())) !=
                     setting.choices.end();
        };
        // A string outside the setting's choices is treated as absent, so the record and then the
        // fixed default get their turn.
        if (allowed(native_value)) {
          values[setting.codex_key] = *native_value;
          sources[setting.codex_key] = "codex";
        } else if (allowed(record_value)) {
          values[setting.codex_key] = *record_value;
          sources[setting.codex_key] = "codex";
        } else {
          values[setting.codex_key] = setting.codex_key == "default_verbosity" ? "medium" : "text";
          sources[setting.codex_key] = "fallback";
        }
        break;
      }
    }
  }
  return json::object{{"values", std::move(values)}, {"sources", std::move(sources)},
                      {"restrictions", std::move(restrictions)}};
}

// Adds the derived client fields to each object entry in place. The client cache is read
// leniently, so an unreadable one means working without records, not failing.
void apply_codex_model_fields(const fs::path& codex_home, std::string_view protocol_setting, json::array& entries) {
  const CodexModelCache cache = read_codex_model_cache(codex_home);
  for (json::value& item : entries) {
    if (!item.is_object()) continue;
    json::object& entry = item.get_object();
    const json::object* record = cache.record(entry.contains("id") ? entry.at("id") : json::value());
    const std::uint64_t window = codex_context_window(entry, record);
    std::string window_source = "fallback";
    // Follows the same precedence as codex_context_window and must change with it. It names where
    // the limit came from, even when a smaller contextWindow ended up as the window.
    if (positive_integer(entry.if_contains("recommendedContextWindow"))) {
      window_source = std::string(source_of(entry, "recommendedContextWindow"));
      if (window_source.empty()) window_source = "parvex";
    } else if (positive_integer(entry.if_contains("nativeCodexContextWindow")) ||
               positive_integer(field(record, "context_window"))) {
      window_source = "codex";
    }
    const std::string protocol = entry_upstream_protocol(protocol_setting, &entry, "responses");
    json::object compatibility = codex_compatibility(entry, record, protocol);
    entry["codexContextWindow"] = window;
    entry["codexCompatibility"] = std::move(compatibility);
    entry["codexContextWindowSource"] = window_source;
  }
}

// Converts one entry into the client's model format, or returns nothing when the client should not
// list it: retired or non-chat models, models reachable only through a "gemini" endpoint, and,
// without tracing, models on a protocol other than responses.
std::optional<json::object> codex_catalog_entry(const json::object& entry, std::size_t position, bool tracing,
                                                const core::Provider& connection, const CodexModelCache& cache) {
  const json::value as_value(entry);
  if (is_retired_model(as_value) || is_non_chat_model(as_value)) return std::nullopt;
  if (const json::value* endpoints = entry.if_contains("catalogEndpoints");
      endpoints && endpoints->is_array() && endpoints->get_array().size() == 1 &&
      endpoints->get_array()[0] == json::value("gemini")) {
    return std::nullopt;
  }
  // Without tracing the model must speak the responses protocol itself. An "auto" adapter is
  // settled per entry, and any other adapter value is taken as the protocol. With tracing on, this
  // check is skipped.
  if (!tracing) {
    const std::string protocol =
        connection.adapter == "auto" ? entry_protocol(connection, entry) : connection.adapter;
    if (protocol != "responses" && protocol != "openai-responses") return std::nullopt;
  }

  const json::value id = entry.contains("id") ? entry.at("id") : json::value();
  const json::object* record = cache.record(id);
  // The entry's vision counts unless it is a mere fallback; then the client's record decides, and
  // with no record the answer is false.
  const bool images = source_of(entry, "vision") != "fallback" ? core::is_true(entry.if_contains("vision"))
                                                                : core::is_true(field(record, "supports_image_detail_original"));
  json::object model;
  if (record != nullptr) {
    // Starting from the whole record carries over fields this code does not know. Everything below
    // then overwrites, removes or completes that copy.
    model = *record;
  } else {
    model = json::object{{"shell_type", "shell_command"},
                         {"base_instructions", kDefaultBaseInstructions},
                         {"apply_patch_tool_type", "freeform"},
                         {"default_verbosity", "medium"},
                         {"truncation_policy", json::object{{"mode", "tokens"}, {"limit", 10000}}},
                         {"experimental_supported_tools", json::array{}}};
  }

  const std::uint64_t window = codex_context_window(entry, record);
  // The maximum is never below the working window: a limit of 272000 with a contextWindow of
  // 400000 gives 272000 and 400000.
  std::uint64_t max_window = window;
  if (const json::value* context = entry.if_contains("contextWindow")) {
    if (context->is_uint64()) max_window = std::max(window, context->get_uint64());
    // Compared as signed numbers, so a negative contextWindow cannot win by turning into a huge
    // unsigned one.
    if (context->is_int64()) max_window = std::max<std::int64_t>(static_cast<std::int64_t>(window), context->get_int64());
  }
  model["slug"] = id;
  model["display_name"] = id;
  model["description"] = entry.contains("vendor") ? entry.at("vendor") : json::value();
  model["visibility"] = "list";
  model["supported_in_api"] = true;
  model["priority"] = position;
  model["context_window"] = window;
  model["max_context_window"] = max_window;

  // The compatibility values contain this key only when a valid limit was found. Without the
  // erase, a record's rejected limit would stay in the model.
  model.erase("auto_compact_token_limit");
  const json::object compatibility = codex_compatibility(entry, record, entry_protocol(connection, entry));
  for (const auto& [key, value] : compatibility.at("values").get_object()) model[key] = value;

  model["input_modalities"] = images ? json::array{"text", "image"} : json::array{"text"};
  model["supports_image_detail_original"] = images;

  const json::value* reasoning = entry.if_contains("reasoning");
  const bool levels_listed = entry.contains("reasoningLevels") && entry.at("reasoningLevels").is_array();
  // The record's own levels are kept unless there is no record, the entry lists levels, or
  // reasoning is false with a source other than fallback. In that last case an entry without
  // levels replaces the record's list with an empty one.
  if (record == nullptr || levels_listed || (is_false(reasoning) && source_of(entry, "reasoning") != "fallback")) {
    std::vector<std::string> levels = reasoning_levels_of(entry);
    // For this host the four levels are added to a reasoning model unless its levels came from the
    // provider. Sorting by rank turns ["high","medium"] into ["none","low","medium","high","max"].
    if (is_deepseek_api(connection.base_url) && core::is_true(reasoning) &&
        source_of(entry, "reasoningLevels") != "provider") {
      for (std::string_view wanted : {"none", "low", "high", "max"}) {
        if (std::find(levels.begin(), levels.end(), wanted) == levels.end()) levels.emplace_back(wanted);
      }
      std::stable_sort(levels.begin(), levels.end(), [](const std::string& a, const std::string& b) {
        return reasoning_effort_rank(a) < reasoning_effort_rank(b);
      });
      // unique removes only neighbouring duplicates, so it depends on the sort above. Unknown
      // levels share one rank and may still repeat, but the loop below drops them.
      levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    }
    json::array supported;
    for (const std::string& level : levels) {
      // The largest rank marks a level name that reasoning_effort_rank does not know.
      if (reasoning_effort_rank(level) == std::numeric_limits<std::uint64_t>::max()) continue;
      supported.push_back(json::object{{"effort", level}, {"description", level + " reasoning effort"}});
    }
    model["supported_reasoning_levels"] = std::move(supported);
  }

  std::string_view default_level = text_field(&entry, "defaultReasoningLevel");
  std::string default_copy(default_level.empty() ? text_field(record, "default_reasoning_level") : default_level);
  // Removed first and restored only if the chosen default is among the supported levels, so the
  // model never names a default it does not offer. This must run after the supported levels are
  // settled.
  model.erase("default_reasoning_level");
  if (!default_copy.empty()) {
    if (const json::value* supported = model.if_contains("supported_reasoning_levels"); supported && supported->is_array()) {
      for (const json::value& level : supported->get_array()) {
        if (level.is_object() && text_field(&level.get_object(), "effort") == default_copy) {
          model["default_reasoning_level"] = default_copy;
          break;
        }
      }
    }
  }

  // With a record and only a fallback value for reasoning, the record's summary settings are left
  // as they are.
  if (record == nullptr || source_of(entry, "reasoning") != "fallback") {
    model["supports_reasoning_summary_parameter"] = core::is_true(reasoning);
    model["default_reasoning_summary"] = core::is_true(reasoning) ? "auto" : "none";
  }
  // These can arrive only through the copied record; dropping them keeps them out of the catalog
  // whether or not a record was found.
  for (std::string_view key : {"comp_hash", "max_output_tokens", "supports_websockets", "availability_nux",
                               "multi_agent_version", "tool_mode", "upgrade", "use_responses_lite"}) {
    model.erase(key);
  }
  // Fills gaps only, so what the record or the steps above have set is kept.
  auto add_missing = [&](std::string_view key, json::value value) {
    if (!model.contains(key)) model[key] = std::move(value);
  };
  add_missing("supports_reasoning_summaries", false);
  add_missing("supports_parallel_tool_calls", false);
  add_missing("shell_type", "shell_command");
  add_missing("apply_patch_tool_type", "freeform");
  add_missing("truncation_policy", json::object{{"mode", "tokens"}, {"limit", 10000}});
  add_missing("experimental_supported_tools", json::array{});
  add_missing("supported_reasoning_levels", json::array{});
  const json::object* messages = object_field(&model, "model_messages");
  const json::value* template_text = field(messages, "instructions_template");
  const json::value* base = model.if_contains("base_instructions");
  // Instruction text in either place is enough; the default is added only when both lack a string.
  // The pointers lead into model and are not used after this write, which could invalidate them.
  if (!(base && base->is_string()) && !(template_text && template_text->is_string())) {
    model["base_instructions"] = kDefaultBaseInstructions;
  }
  return model;
}

// Every step that can return an error comes before the file write, so a failure there leaves an
// existing catalog file untouched.
std::expected<void, std::string> write_model_catalog_file(const CatalogContext& context,
                                                          const core::Provider& connection,
                                                          const json::array& entries, bool tracing) {
  json::array list = entries;
  // The model configured on the connection is added when the list lacks it, resolved like any
  // other entry. It goes in before the retired marking, so it passes through the same filters and
  // may still be left out.
  if (!connection.codex_model.empty()) {
    const bool listed = std::any_of(list.begin(), list.end(), [&](const json::value& item) {
      return item.is_object() && text_field(&item.get_object(), "id") == connection.codex_model;
    });
    if (!listed) {
      auto cache = load_model_capabilities_cache(context.data_folder);
      if (!cache) return std::unexpected(cache.error());
      const RegistryIndex index = build_registry_index(*cache);
      json::object added{{"id", connection.codex_model}, {"vendor", connection.display_name}};
      list.push_back(resolve_model_capabilities(std::move(added), *cache,
                                                registry_capability(index, connection.codex_model)));
    }
  }
  auto marked = load_retired_models(context.data_folder, connection, json::value(std::move(list)));
  if (!marked) return std::unexpected(marked.error());
  // Read strictly here: with an unreadable cache, a lenient read would write a catalog built
  // without any of the client's records.
  auto cache = read_codex_model_cache_strict(context.codex_home);
  if (!cache) return std::unexpected(cache.error());

  json::array models;
  if (marked->is_array()) {
    std::size_t position = 0;
    for (const json::value& item : marked->get_array()) {
      if (item.is_object()) {
        if (auto model = codex_catalog_entry(item.get_object(), position, tracing, connection, *cache)) {
          models.push_back(std::move(*model));
        }
      }
      // Counts skipped items too, so a priority is the position in the full list: if the second of
      // three is filtered out, the others get 0 and 2.
      ++position;
    }
  }
  // The result is ignored because the folder may already exist and the guarded write reports its
  // own failure.
  std::error_code ignored;
  fs::create_directories(context.codex_home, ignored);
  return core::write_file_guarded(context.codex_home / kCodexModelCatalogFile,
                                  core::write_json(json::object{{"models", std::move(models)}}));
}

// The one flag serves both as the gateway state in the context and as the switch for the protocol
// check on each entry.
std::expected<void, std::string> write_client_model_catalog(const core::Vorna& core, const core::Provider& connection,
                                                            const json::array& entries, bool tracing) {
  return write_model_catalog_file(catalog_context(core, tracing), connection, entries, tracing);
}

}  // namespace qv::catalog
