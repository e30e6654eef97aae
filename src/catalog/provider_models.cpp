/*
 * Reads the many spellings providers use for a model's facts and writes them into a catalog entry
 * under one fixed set of names. normalize_provider_model gathers price, capabilities, descriptive
 * texts and features from the raw item. Most lookups go through first_accepted, which tries JSON
 * pointers in order and passes over values of the wrong type or range, so a bad spelling does not
 * hide a good one. What cannot be read is left out rather than guessed, apart from vision and
 * reasoning, which may be derived from other capabilities. provider_model_price later reads the
 * stored price back from the cache snapshot.
 */
#include "catalog/provider_models.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "catalog/catalog_identity.hpp"
#include "catalog/model_cache_reader.hpp"
#include "platform/text.hpp"
#include "protocol/input_items.hpp"

namespace qv::catalog {

namespace json = boost::json;

namespace {

using Pointers = std::vector<std::string_view>;

// Whole numbers up to this limit survive a reader that keeps all JSON numbers as doubles; above
// it, neighbouring integers can collapse into one.
constexpr std::uint64_t kLargestSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1
// Compared after conversion to USD per million tokens: a per_token price of 1 is just accepted,
// 1.5 is refused.
constexpr double kLargestPrice = 1'000'000;

// The error_code overload reports a missing path as null instead of throwing, which is what lets
// callers probe spellings freely. The result points into `raw`.
const json::value* at_pointer(const json::value& raw, std::string_view pointer) {
  boost::system::error_code error;
  return raw.find_pointer(pointer, error);
}

// An integer as the JSON text wrote it: no sign, fraction or exponent. The
// parser keeps such numbers as integers and everything else as doubles.
std::optional<std::uint64_t> unsigned_integer(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  // Both integer kinds are needed: the parser uses the signed one for values that fit it and the
  // unsigned one only above that. A value written 8192.0 is a double and is refused.
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

// Trimming serves only the test; callers copy the value with its surrounding spaces.
bool has_text(const json::value* value) {
  return value != nullptr && value->is_string() && !protocol::trim_unicode_space(value->get_string()).empty();
}

// One blank or non-text item refuses the whole list, so code that receives an accepted list may
// read each element as a string.
bool is_text_list(const json::value* value) {
  if (value == nullptr || !value->is_array() || value->get_array().empty()) return false;
  const auto& items = value->get_array();
  return std::all_of(items.begin(), items.end(), [](const json::value& item) { return has_text(&item); });
}

// The order of the pointers is their priority. A value that exists but is refused does not end the
// search, and `accept` is never handed null.
template <class Accept>
const json::value* first_accepted(const json::value& raw, const Pointers& pointers, Accept accept) {
  for (std::string_view pointer : pointers) {
    const json::value* target = at_pointer(raw, pointer);
    if (target != nullptr && accept(target)) return target;
  }
  return nullptr;
}

// Both bounds are inclusive and belong to the acceptance test, so an out-of-range value falls
// through to the next spelling: with context_window 0, context_length 128000 and a low bound of 1,
// the result is 128000.
std::optional<std::uint64_t> integer_in(const json::value& raw, const Pointers& pointers, std::uint64_t low,
                                        std::uint64_t high) {
  const json::value* found = first_accepted(raw, pointers, [&](const json::value* target) {
    auto number = unsigned_integer(target);
    return number && *number >= low && *number <= high;
  });
  return found ? unsigned_integer(found) : std::nullopt;
}

// ---- provider price ----

struct PriceKey {
  std::string_view source;
  std::string_view record;
};
// Used for the base price and for each tier, so a key added here is read in both places; the array
// size must grow with it.
constexpr std::array<PriceKey, 6> kPriceKeys{{{"input", "input"},
                                              {"output", "output"},
                                              {"cache_read", "cacheRead"},
                                              {"cache_write", "cacheWrite"},
                                              {"cache_write_1h", "cacheWrite1h"},
                                              {"reasoning", "reasoning"}}};

// The six prices of one price object into `out`; false when a present price is
// unusable, which drops the whole price. `found` tells whether any was present.
bool read_prices(const json::object& source, double multiplier, json::object& out, bool& found) {
  // On false, `out` may already hold some prices, so the caller has to throw it away.
  found = false;
  for (const auto& key : kPriceKeys) {
    const json::value* value = source.if_contains(key.source);
    // Only an absent key is skipped. A key that is present with null is not a number and refuses
    // the whole price.
    if (value == nullptr) continue;
    found = true;
    if (!value->is_number()) return false;
    // A per_token price of 0.000003 times 1,000,000 is stored as 3 per million tokens.
    double price = value->to_number<double>() * multiplier;
    // Zero is a valid price. The finite check also catches a product that overflowed to infinity.
    if (!std::isfinite(price) || price < 0 || price > kLargestPrice) return false;
    out[key.record] = price;
  }
  return true;
}

// Accepts two shapes, {"above": 200000} and {"tier": {"type": "context", "size": 200000}}, both
// giving 200000. A usable "above" wins; tiers of another type give nothing.
std::optional<std::uint64_t> tier_threshold(const json::value& tier) {
  if (!tier.is_object()) return std::nullopt;
  const json::object& fields = tier.get_object();
  if (auto above = unsigned_integer(fields.if_contains("above"))) return above;
  const json::value* kind = fields.if_contains("tier");
  if (kind == nullptr || !kind->is_object()) return std::nullopt;
  const json::value* type = kind->get_object().if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "context") return std::nullopt;
  return unsigned_integer(kind->get_object().if_contains("size"));
}

// An object under tolvan_price wins and is taken as USD per million tokens without reading a
// currency or unit. Otherwise "pricing" must state USD and one of the two known units. Any
// unusable part, a tier included, drops the whole price, so a record is never half right.
std::optional<json::object> provider_price(std::string_view id, const json::value& raw) {
  if (!raw.is_object()) return std::nullopt;
  const json::object& model = raw.get_object();
  const json::object* source = nullptr;
  double multiplier = 1;
  if (const json::value* own = model.if_contains("tolvan_price"); own && own->is_object()) {
    source = &own->get_object();
  } else if (const json::value* pricing = model.if_contains("pricing"); pricing && pricing->is_object()) {
    const json::object& fields = pricing->get_object();
    const json::value* currency = fields.if_contains("currency");
    const json::value* unit = fields.if_contains("unit");
    if (currency == nullptr || !currency->is_string() || currency->get_string() != "USD") return std::nullopt;
    if (unit == nullptr || !unit->is_string()) return std::nullopt;
    if (unit->get_string() == "per_token") {
      multiplier = 1'000'000;
    } else if (unit->get_string() != "per_million_tokens") {
      return std::nullopt;
    }
    source = &fields;
  }
  if (source == nullptr) return std::nullopt;

  json::object record;
  record["match"] = "exact";
  record["tokens"] = json::array{json::string(id)};
  record["modelId"] = id;
  record["source"] = "provider";
  record["currency"] = "USD";
  // Holds for either source unit, because the multiplier has converted each price by the time it
  // is stored.
  record["unit"] = "per_million_tokens";
  bool found = false;
  // An object with none of the six keys is no price, while one that states only zeros is kept.
  if (!read_prices(*source, multiplier, record, found) || !found) return std::nullopt;

  const json::value* tiers = source->if_contains("tiers");
  // No "tiers" key means a flat price; a present value that is not an array, null included,
  // refuses the price.
  if (tiers == nullptr) return record;
  if (!tiers->is_array()) return std::nullopt;
  std::vector<std::pair<std::uint64_t, json::object>> read_tiers;
  for (const json::value& element : tiers->get_array()) {
    auto threshold = tier_threshold(element);
    // The upper bound leaves room for the + 1 below, so the stored start of a tier is still a safe
    // integer.
    if (!threshold || *threshold < 1 || *threshold > kLargestSafeInteger - 1) return std::nullopt;
    json::object tier;
    // The source says "above N" and the record says "from": a threshold of 200000 becomes 200001.
    tier["fromInputTokens"] = *threshold + 1;
    bool tier_found = false;
    // The element is known to be an object here, since tier_threshold gives no value for anything
    // else.
    if (!read_prices(element.get_object(), multiplier, tier, tier_found)) return std::nullopt;
    read_tiers.emplace_back(*threshold + 1, std::move(tier));
  }
  std::stable_sort(read_tiers.begin(), read_tiers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json::array sorted;
  for (std::size_t i = 0; i < read_tiers.size(); ++i) {
    // Sorting has put equal starts side by side, so comparing neighbours finds each duplicate. Two
    // tiers with one start would leave the price ambiguous. Only the second member of a pair is
    // moved from, so the starts stay readable.
    if (i > 0 && read_tiers[i].first == read_tiers[i - 1].first) return std::nullopt;
    sorted.emplace_back(std::move(read_tiers[i].second));
  }
  record["tiers"] = std::move(sorted);
  return record;
}

// ---- capabilities ----

struct IntegerField {
  std::string_view key;
  Pointers pointers;
};

// Each row gives the name written to the entry and the spellings read for it, highest priority
// first. The table is built on first use and shared afterwards. Top-level names mostly come before
// nested ones such as /limit/context.
const std::array<IntegerField, 7>& integer_fields() {
  static const std::array<IntegerField, 7> fields{{
      {"recommendedContextWindow", {"/recommended_context_window", "/default_context_window", "/recommendedContextWindow"}},
      {"contextWindow",
       {"/context_window", "/contextWindow", "/context_length", "/max_context_window", "/token_limits/context_window",
        "/limit/context", "/capabilities/context_window"}},
      {"maxInputTokens",
       {"/max_input_tokens", "/input_token_limit", "/inputTokenLimit", "/token_limits/max_input_token_length",
        "/limit/input", "/capabilities/max_input_tokens"}},
      {"maxOutputTokens",
       {"/max_output_tokens", "/maxOutputTokens", "/max_completion_tokens", "/output_token_limit",
        "/outputTokenLimit", "/token_limits/max_output_token_length", "/limit/output",
        "/capabilities/max_output_tokens"}},
      {"maxReasoningTokens", {"/max_reasoning_tokens", "/token_limits/max_reasoning_token_length"}},
      {"minThinkingBudget", {"/minThinkingBudget", "/min_thinking_budget", "/capabilities/min_thinking_budget"}},
      {"maxThinkingBudget", {"/maxThinkingBudget", "/max_thinking_budget", "/capabilities/max_thinking_budget"}},
  }};
  return fields;
}

// Read twice, as a plain text list and by reasoning_levels, so both follow the same priority.
const Pointers kLevelPointers{"/reasoning_levels",           "/reasoningLevels", "/reasoning_efforts",
                                  "/supportsReasoningEffort",   "/supported_reasoning_levels",
                                  "/capabilities/reasoning_levels"};

struct BooleanField {
  std::string_view key;
  Pointers pointers;
};

// Some of these paths may hold an object instead of a flag, for example /interleaved, whose
// "field" member is read separately. Only a JSON boolean is accepted here, so an object is passed
// over and the next spelling is tried.
const std::array<BooleanField, 10>& boolean_fields() {
  static const std::array<BooleanField, 10> fields{{
      {"vision", {"/vision", "/supports_vision", "/capabilities/vision"}},
      {"reasoning",
       {"/reasoning", "/supports_reasoning", "/thinking", "/capabilities/reasoning", "/capabilities/thinking"}},
      {"toolCalling",
       {"/toolCalling", "/tool_call", "/tool_calling", "/supports_tool_calling", "/supports_function_calling",
        "/features/tools/function_calling", "/capabilities/functioncall", "/capabilities/tool_calling"}},
      {"structuredOutput",
       {"/structuredOutput", "/structured_output", "/supports_structured_output", "/supports_response_schema",
        "/features/structured_outputs/json_schema", "/capabilities/response_format"}},
      {"interleavedThinking", {"/interleavedThinking", "/interleaved", "/capabilities/interleaved"}},
      {"temperature", {"/temperature", "/supports_temperature"}},
      {"adaptiveThinking", {"/adaptiveThinking", "/adaptive_thinking", "/capabilities/adaptive_thinking"}},
      {"streaming", {"/streaming", "/supports_streaming", "/capabilities/streaming"}},
      {"supportsSearchTool", {"/supports_search_tool", "/supports_web_search", "/capabilities/web_search"}},
      {"supportVerbosity", {"/support_verbosity", "/supports_verbosity", "/capabilities/verbosity"}},
  }};
  return fields;
}

// The levels of the first array that gives any (or that is empty), trimmed,
// lower-cased and without repeats.
std::optional<json::array> reasoning_levels(const json::value& raw) {
  // Items may be strings or objects with an "effort" string: [{"effort": "High"}, " low ", "HIGH"]
  // becomes ["high", "low"]. Unusable items are skipped one by one.
  for (std::string_view pointer : kLevelPointers) {
    const json::value* target = at_pointer(raw, pointer);
    if (target == nullptr || !target->is_array()) continue;
    const json::array& items = target->get_array();
    // An empty array is an answer in itself and ends the search, whereas an array whose items are
    // all unusable lets the next spelling be tried.
    if (items.empty()) return json::array{};
    json::array levels;
    for (const json::value& item : items) {
      const json::value* text = &item;
      if (item.is_object()) text = item.get_object().if_contains("effort");
      if (text == nullptr || !text->is_string()) continue;
      std::string_view untrimmed = text->get_string();
      // The limit counts bytes before trimming, so surrounding spaces count towards it.
      if (untrimmed.size() > 128) continue;
      std::string_view trimmed = protocol::trim_unicode_space(untrimmed);
      if (trimmed.empty()) continue;
      std::string level = platform::lower_ascii(trimmed);
      if (std::none_of(levels.begin(), levels.end(), [&](const json::value& kept) { return kept.get_string() == level; })) {
        levels.emplace_back(json::string(level));
      }
    }
    if (!levels.empty()) return levels;
  }
  return std::nullopt;
}

// Expects an array of strings and checks neither; inputModalities meets this because only lists
// that pass is_text_list are stored there. The comparison is exact, so "Image" does not match.
bool has_image_like_modality(const json::value& modalities) {
  const auto& items = modalities.get_array();
  return std::any_of(items.begin(), items.end(), [](const json::value& item) {
    return item.get_string() == "image" || item.get_string() == "video" || item.get_string() == "pdf";
  });
}

// A key is set only when the provider's data supports it, so a missing key means "not stated", not
// false or zero. The derived flags come after the direct reads because they may only fill gaps.
json::object provider_capabilities(const json::value& raw) {
  json::object capabilities;
  for (const auto& field : integer_fields()) {
    // The lower bound of 1 makes a limit of 0 count as not stated.
    if (auto number = integer_in(raw, field.pointers, 1, kLargestSafeInteger)) capabilities[field.key] = *number;
  }
  // Takes over the first acceptable list unchanged. `allow_empty` decides whether an empty array
  // is a valid answer or is passed over.
  auto text_list_field = [&](std::string_view key, const Pointers& pointers, bool allow_empty) {
    const json::value* found = first_accepted(raw, pointers, [&](const json::value* target) {
      return is_text_list(target) || (allow_empty && target->is_array() && target->get_array().empty());
    });
    if (found != nullptr) capabilities[key] = *found;
  };
  text_list_field("inputModalities",
                  {"/input_modalities", "/inputModalities", "/modalities/input_modalities", "/modalities/input",
                   "/capabilities/input_modalities"},
                  false);
  text_list_field("outputModalities",
                  {"/output_modalities", "/outputModalities", "/modalities/output_modalities", "/modalities/output",
                   "/capabilities/output_modalities"},
                  false);
  text_list_field("levels", kLevelPointers, true);
  // Has to run after the plain copy above so that the cleaned levels replace the raw ones. Lists
  // of "effort" objects are not text lists and can enter only through this line.
  if (auto levels = reasoning_levels(raw)) capabilities["levels"] = std::move(*levels);

  for (const auto& field : boolean_fields()) {
    const json::value* found = first_accepted(raw, field.pointers, [](const json::value* target) { return target->is_bool(); });
    if (found != nullptr) capabilities[field.key] = found->get_bool();
  }
  if (auto limit = integer_in(raw, {"/auto_compact_token_limit", "/autoCompactTokenLimit"}, 1, kLargestSafeInteger)) {
    capabilities["autoCompactTokenLimit"] = *limit;
  }
  if (auto percent = integer_in(raw, {"/effective_context_window_percent", "/effectiveContextWindowPercent"}, 1, 100)) {
    capabilities["effectiveContextWindowPercent"] = *percent;
  }
  // The match is exact and case-sensitive; a value outside `allowed` leaves the key unset unless a
  // later spelling fits.
  auto one_of = [&](std::string_view key, const Pointers& pointers, std::initializer_list<std::string_view> allowed) {
    const json::value* found = first_accepted(raw, pointers, [&](const json::value* target) {
      return target->is_string() && std::find(allowed.begin(), allowed.end(), target->get_string()) != allowed.end();
    });
    if (found != nullptr) capabilities[key] = *found;
  };
  one_of("defaultVerbosity", {"/default_verbosity", "/defaultVerbosity"}, {"low", "medium", "high"});
  one_of("webSearchToolType", {"/web_search_tool_type"}, {"text", "text_and_image"});

  // A stated vision value is kept, even false. Otherwise ["text", "pdf"] gives true and ["text"]
  // gives false; without input modalities the key stays unset.
  if (!capabilities.contains("vision")) {
    if (const json::value* modalities = capabilities.if_contains("inputModalities")) {
      capabilities["vision"] = has_image_like_modality(*modalities);
    }
  }
  // Evidence can only turn reasoning on. Neither an empty level list nor a missing token limit is
  // taken as proof that the model lacks it.
  if (!capabilities.contains("reasoning")) {
    const json::value* levels = capabilities.if_contains("levels");
    if (capabilities.contains("maxReasoningTokens") || (levels != nullptr && !levels->get_array().empty())) {
      capabilities["reasoning"] = true;
    }
  }
  auto text_field = [&](std::string_view key, const Pointers& pointers) {
    if (const json::value* found = first_accepted(raw, pointers, has_text)) capabilities[key] = *found;
  };
  text_field("defaultLevel", {"/default_reasoning_level", "/defaultReasoningLevel", "/default_reasoning_effort",
                              "/defaultReasoningEffort"});
  text_field("interleavedField", {"/interleaved_field", "/interleaved/field"});
  // Any array is copied whole, an empty one included; its elements are not checked.
  if (const json::value* options = first_accepted(raw, {"/reasoning_options", "/reasoningOptions"},
                                                  [](const json::value* target) { return target->is_array(); })) {
    capabilities["reasoningOptions"] = *options;
  }
  return capabilities;
}

struct FeatureGroup {
  std::string_view group;
  std::initializer_list<std::string_view> flags;
};

// Copies only the listed boolean flags. {"cache": {"prefix_cache": true, "note": "x"}} gives
// {"cache": {"prefix_cache": true}}, and a group without a usable flag is left out, so an empty
// result means there is nothing to store.
json::object provider_features(const json::value& raw) {
  static const std::array<FeatureGroup, 4> kGroups{{
      {"tools", {"function_calling"}},
      {"structured_outputs", {"json_object", "json_schema"}},
      {"cache", {"prefix_cache", "session_cache", "implicit_cache"}},
      {"batch", {"batch_chat", "batch_job"}},
  }};
  json::object features;
  const json::value* all = raw.is_object() ? raw.get_object().if_contains("features") : nullptr;
  if (all == nullptr || !all->is_object()) return features;
  for (const auto& group : kGroups) {
    const json::value* flags = all->get_object().if_contains(group.group);
    if (flags == nullptr || !flags->is_object()) continue;
    json::object copied;
    for (std::string_view flag : group.flags) {
      const json::value* value = flags->get_object().if_contains(flag);
      if (value != nullptr && value->is_bool()) copied[flag] = value->get_bool();
    }
    if (!copied.empty()) features[group.group] = std::move(copied);
  }
  return features;
}

}  // namespace

// Each field is written only when a usable value was found, so what the entry already holds is
// otherwise left alone. The id is read from `entry`, not `raw`, because the caller may have taken
// it from the item's name.
void normalize_provider_model(json::object& entry, const json::value& raw) {
  std::string id;
  if (const json::value* value = entry.if_contains("id"); value && value->is_string()) id = value->get_string();
  if (auto price = provider_price(id, raw)) entry["providerPrice"] = std::move(*price);
  if (auto capabilities = provider_capabilities(raw); !capabilities.empty()) {
    entry["providerCapabilities"] = std::move(capabilities);
  }

  auto text_entry = [&](std::string_view key, const Pointers& pointers) {
    if (const json::value* found = first_accepted(raw, pointers, has_text)) entry[key] = *found;
  };
  // The general "name" comes last, so it serves as display name only when no dedicated one is
  // usable.
  text_entry("displayName", {"/display_name", "/displayName", "/name"});
  text_entry("modelVersion", {"/version", "/primary_version"});
  text_entry("modelKind", {"/kind", "/model_type", "/type", "/category"});
  text_entry("domain", {"/domain"});
  text_entry("lifecycleStatus", {"/lifecycle_status", "/status"});
  // Zero is accepted here, unlike for the token limits, and there is no upper bound beyond the
  // integer type.
  if (auto created = integer_in(raw, {"/created"}, 0, UINT64_MAX)) entry["created"] = *created;
  // A task_type given as a plain string is not a list and is passed over in favour of task_types.
  if (const json::value* types = first_accepted(raw, {"/task_type", "/task_types"}, is_text_list)) {
    entry["taskTypes"] = *types;
  }
  if (auto features = provider_features(raw); !features.empty()) entry["providerFeatures"] = std::move(features);
}

// Returns a price only while the cache still belongs to this connection. Every mismatch or gap
// gives nullopt, so the caller cannot tell a stale cache from a model without a price.
std::optional<json::value> provider_model_price(const std::filesystem::path& data_folder,
                                                const CatalogConnection& connection, std::string_view model) {
  auto snapshot = model_cache_snapshot(data_folder, connection.id);
  // A snapshot that lacks its identity or adapter cannot be matched to the connection, so its
  // prices are not used.
  if (!snapshot || !snapshot->connection_id || !snapshot->adapter || snapshot->entries == nullptr) return std::nullopt;
  // The adapter must match as well, which is stricter than the lookup by find_cached_model_entry.
  if (*snapshot->adapter != connection.adapter) return std::nullopt;
  // The identity is computed from the current address and key, so changing either one hides the
  // stored prices until the cache file is written again.
  if (*snapshot->connection_id != catalog_identity(connection.base_url, connection.bearer_token)) return std::nullopt;
  const json::object* entry = snapshot->entry(model);
  if (entry == nullptr) return std::nullopt;
  // Returned as a copy, because the entry belongs to the snapshot, which is local to this call.
  if (const json::value* price = entry->if_contains("providerPrice")) return *price;
  return std::nullopt;
}

}  // namespace qv::catalog
