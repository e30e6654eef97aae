/*
 * Resolves each catalog entry from two ranked candidates, the registry capability first and the
 * entry's own nativeCapabilities second, and records beside the values which candidate supplied
 * them. resolve_model_capabilities drives the steps in a fixed order: main capabilities with
 * fallbacks, then agreement between vision and input modalities, then optional values, then
 * reasoning levels, then official protocols. The later steps read what the earlier ones left in
 * the entry, so they cannot be reordered freely. The helpers share the sources object and the
 * missing list, which replace the entry's previous ones at the end. The built-in verified list and
 * the model rules serve only the protocol step.
 */
#include "catalog/capability_resolution.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "catalog/builtin_tables.hpp"
#include "catalog/registry_index.hpp"
#include "traces/reference_match.hpp"

namespace qv::catalog {

namespace json = boost::json;

namespace {

// Each of these keys ends up either with a value on the entry or erased from it, and always with a
// source. Keys that no candidate could supply are also listed in missingCapabilities.
constexpr std::array<std::string_view, 8> kMainCapabilities{
    "contextWindow",    "maxOutputTokens",     "vision",         "reasoning",
    "toolCalling",      "structuredOutput",    "interleavedThinking", "inputModalities"};

// These keys have no fallback: when neither candidate has one, it is simply absent from the entry
// and is not reported as missing.
constexpr std::array<std::string_view, 11> kOptionalCapabilities{
    "maxInputTokens",    "recommendedContextWindow", "outputModalities", "temperature",
    "reasoningOptions",  "interleavedField",         "maxReasoningTokens", "adaptiveThinking",
    "minThinkingBudget", "maxThinkingBudget",        "streaming"};

// Left is the key as a candidate spells it, right the key written to the entry.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kReasoningPairs{
    {{"levels", "reasoningLevels"}, {"defaultLevel", "defaultReasoningLevel"}}};

// Borrows its object, so the registry capability and the copied native object must outlive the
// candidates.
struct Candidate {
  std::string_view label;
  const json::object* values;  // null when the source is absent
};

// Decides whether a candidate may supply a main capability; a rejected value passes the turn to
// the next candidate. Limits must be integers above zero, in whichever signedness the JSON value
// holds, so 0, -1 and 128000.0 are all refused. Modalities need a non-empty array made up of
// strings alone, and the remaining keys need a boolean.
bool valid_main_value(std::string_view key, const json::value& value) {
  if (key == "contextWindow" || key == "maxOutputTokens") {
    if (value.is_uint64()) return value.get_uint64() != 0;
    return value.is_int64() && value.get_int64() > 0;
  }
  if (key == "inputModalities") {
    if (!value.is_array() || value.get_array().empty()) return false;
    const auto& items = value.get_array();
    return std::all_of(items.begin(), items.end(), [](const json::value& item) { return item.is_string(); });
  }
  return value.is_bool();
}

// The fallback value of a main capability; nullopt where the key is removed instead.
std::optional<json::value> fallback_value(std::string_view key) {
  if (key == "contextWindow") return json::value(kFallbackContextWindow);
  if (key == "maxOutputTokens") return json::value(kFallbackMaxOutputTokens);
  if (key == "toolCalling") return json::value(true);
  // With no evidence the key stays absent, which reconcile_vision treats differently from an
  // explicit false.
  if (key == "vision" || key == "inputModalities") return std::nullopt;
  return json::value(false);
}

std::string_view text_of(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

bool has_string(const json::array& items, std::string_view text) {
  return std::any_of(items.begin(), items.end(),
                     [&](const json::value& item) { return item.is_string() && item.get_string() == text; });
}

// Rebuilds the array in its existing order; elements that are not strings are kept.
void erase_strings(json::array& items, std::initializer_list<std::string_view> texts) {
  json::array kept;
  for (auto& item : items) {
    bool drop = item.is_string() &&
                std::find(texts.begin(), texts.end(), std::string_view(item.get_string())) != texts.end();
    if (!drop) kept.push_back(std::move(item));
  }
  items = std::move(kept);
}

void remove_from(json::array& list, std::string_view text) { erase_strings(list, {text}); }

// Maps the start of a model name to the provider id used in the rules document. The first matching
// prefix wins and case matters. "qwen" has no hyphen, so a name such as "qwen3-max" matches as
// well.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kFamilies{{
    {"gpt-", "openai"},
    {"chatgpt-", "openai"},
    {"codex-", "openai"},
    {"claude-", "anthropic"},
    {"kimi-", "moonshotai"},
    {"moonshot-", "moonshotai"},
    {"qwen", "alibaba"},
    {"glm-", "zhipuai"},
    {"deepseek-", "deepseek"},
    {"minimax-", "minimax"},
    {"grok-", "xai"},
}};

// An absent or non-array list counts as no match, which lets a rule leave out any of its match
// lists.
bool any_element(const json::value* list, auto matches) {
  if (list == nullptr || !list->is_array()) return false;
  for (const json::value& item : list->get_array()) {
    if (item.is_string() && matches(std::string_view(item.get_string()))) return true;
  }
  return false;
}

// The protocols the model rules give a family member, or nullptr.
const json::value* family_protocols(std::string_view name) {
  std::string_view provider;
  for (const auto& [prefix, id] : kFamilies) {
    if (name.starts_with(prefix)) {
      provider = id;
      break;
    }
  }
  if (provider.empty()) return nullptr;
  // Rules are tried in document order for the family's provider, and the provider's default
  // applies only when no rule matches the name.
  const json::value& rules = model_rules();
  if (!rules.is_object()) return nullptr;
  if (const json::value* list = rules.get_object().if_contains("modelRules"); list && list->is_array()) {
    for (const json::value& rule : list->get_array()) {
      if (!rule.is_object()) continue;
      const json::object& fields = rule.get_object();
      const json::value* providers = fields.if_contains("providers");
      if (!any_element(providers, [&](std::string_view id) { return id == provider; })) continue;
      // One hit in any of the three lists is enough; a rule with none of them never matches.
      const bool matches =
          any_element(fields.if_contains("exact"), [&](std::string_view text) { return name == text; }) ||
          any_element(fields.if_contains("prefix"), [&](std::string_view text) { return name.starts_with(text); }) ||
          any_element(fields.if_contains("contains"),
                      [&](std::string_view text) { return name.find(text) != std::string_view::npos; });
      // The first matching rule ends the search even if it has no protocols. The result is then
      // null, and providerDefaults is not consulted.
      if (matches) return fields.if_contains("protocols");
    }
  }
  if (const json::value* defaults = rules.get_object().if_contains("providerDefaults"); defaults && defaults->is_array()) {
    for (const json::value& item : defaults->get_array()) {
      if (item.is_object() && text_of(item.get_object(), "providerId") == provider) {
        return item.get_object().if_contains("protocols");
      }
    }
  }
  return nullptr;
}

// "vendor/gpt-x" gives "gpt-x". The result is a view into the argument, so the caller's string has
// to stay alive while it is used.
std::string_view last_segment(std::string_view text) {
  auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

void resolve_main_capabilities(json::object& entry, const std::array<Candidate, 2>& candidates, bool registry_absent,
                               json::object& sources, json::array& missing, const json::object& previous_sources) {
  for (std::string_view key : kMainCapabilities) {
    const std::string_view previous = text_of(previous_sources, key);
    const json::value* current = entry.if_contains(key);
    bool done = false;
    for (const Candidate& candidate : candidates) {
      const json::value* value = candidate.values ? candidate.values->if_contains(key) : nullptr;
      // When the cache document holds no registry array at all, a value that came from the
      // registry earlier is kept instead of dropping to the next candidate. It still has to pass
      // validation, and it stays labelled "parvex".
      if (value == nullptr && candidate.label == "parvex" && previous == "parvex" && registry_absent &&
          current != nullptr) {
        value = current;
      }
      if (value == nullptr || !valid_main_value(key, *value)) continue;
      // The value may point into the entry itself, so it is copied before the entry is written.
      json::value copy = *value;
      entry[key] = std::move(copy);
      sources[key] = candidate.label;
      done = true;
      break;
    }
    if (done) continue;
    if (auto fallback = fallback_value(key)) {
      entry[key] = std::move(*fallback);
    } else {
      entry.erase(key);
    }
    // Recorded even when the key was just erased, so the source shows that nothing supplied it.
    sources[key] = "fallback";
    missing.emplace_back(key);
  }
}

// Makes the two ways of stating image support agree, with vision deciding. Vision true turns
// ["text"] into ["text","image"]. Vision false turns ["image"] into an empty list, which then
// becomes ["text"]. When vision is absent both flags are false and a non-empty list is left alone.
// It needs the sources written by resolve_main_capabilities.
void reconcile_vision(json::object& entry, json::object& sources, json::array& missing) {
  const json::value* vision = entry.if_contains("vision");
  const bool vision_true = vision && vision->is_bool() && vision->get_bool();
  const bool vision_false = vision && vision->is_bool() && !vision->get_bool();
  if (json::value* modalities = entry.if_contains("inputModalities"); modalities && modalities->is_array()) {
    json::array& kinds = modalities->get_array();
    if (vision_true && !has_string(kinds, "image")) kinds.emplace_back("image");
    if (vision_false && !kinds.empty()) erase_strings(kinds, {"image", "pdf", "video"});
    if (kinds.empty()) kinds.emplace_back("text");
  }
  // Modalities without a candidate were erased earlier, so the block above did nothing. A true
  // vision is enough to derive them; they take over vision's source and are no longer missing.
  if (text_of(sources, "inputModalities") == "fallback" && vision_true) {
    entry["inputModalities"] = json::array{"text", "image"};
    sources["inputModalities"] = sources["vision"];
    remove_from(missing, "inputModalities");
  }
}

void resolve_official_protocols(json::object& entry, std::string_view id, const json::object* held_record) {
  // Erased before the early returns, so a list from a previous resolution does not survive when
  // the conditions below no longer hold.
  entry.erase("officialProtocols");
  const json::value* declared = entry.if_contains("protocolsDeclared");
  if (declared && declared->is_bool() && declared->get_bool()) return;
  const json::value* endpoints = entry.if_contains("catalogEndpoints");
  if (endpoints == nullptr || !endpoints->is_array()) return;
  // An empty endpoint list passes; a non-empty one must include "openai".
  if (!endpoints->get_array().empty() && !has_string(endpoints->get_array(), "openai")) return;

  const json::value* found = nullptr;
  const bool list_available = verified_models().list.is_array();
  if (list_available) {
    // A matching row takes precedence over the family rules even if it has no protocols; in that
    // case the held record below is tried next.
    if (const json::object* direct = builtin_model_record(id, true)) {
      found = direct->if_contains("protocols");
    } else {
      const std::string stripped = traces::strip_models_prefix(id);
      found = family_protocols(last_segment(stripped));
    }
  }
  // The held record was looked up without the direct-only limit, so it can come from a row whose
  // id contains "/". It is null whenever the verified list is unavailable.
  if (found == nullptr && held_record != nullptr) found = held_record->if_contains("protocols");
  if (found == nullptr || !found->is_array()) return;
  json::array official;
  for (const json::value& item : found->get_array()) {
    if (!item.is_string()) continue;
    std::string_view name = item.get_string();
    // Other protocol names are dropped, and if none of these three remains the entry gets no
    // officialProtocols.
    if (name == "openai-responses" || name == "chat-completions" || name == "anthropic-messages") {
      official.push_back(item);
    }
  }
  if (!official.empty()) entry["officialProtocols"] = std::move(official);
}

}  // namespace

void init_catalog_tables() { (void)verified_models(); }

// The stripped id is tried first against all rows, so direct_only narrows just the looser
// match-key lookup. The result points into the shared table and is not the caller's to free.
const json::object* builtin_model_record(std::string_view model_id, bool direct_only) {
  init_catalog_tables();
  const VerifiedModels& tables = verified_models();
  if (!tables.list.is_array()) return nullptr;
  const json::array& rows = tables.list.get_array();
  auto row = [&](std::size_t index) -> const json::object* {
    return index < rows.size() && rows[index].is_object() ? &rows[index].get_object() : nullptr;
  };
  if (auto found = tables.by_stripped_id.find(traces::strip_models_prefix(model_id));
      found != tables.by_stripped_id.end()) {
    return row(found->second);
  }
  const auto& keys = direct_only ? tables.by_direct_match_key : tables.by_match_key;
  if (auto found = keys.find(model_match_key(model_id)); found != keys.end()) return row(found->second);
  return nullptr;
}

// The rank is the position in the list, so "low" gives 2. Unknown levels sort after the known
// ones, and callers can test for the largest value to recognise them.
std::uint64_t reasoning_effort_rank(std::string_view level) {
  static constexpr std::array<std::string_view, 7> kLevels{"none", "minimal", "low", "medium", "high", "xhigh", "max"};
  for (std::size_t rank = 0; rank < kLevels.size(); ++rank) {
    if (kLevels[rank] == level) return rank;
  }
  return std::numeric_limits<std::uint64_t>::max();
}

json::object resolve_model_capabilities(json::object entry, const json::value& cache_document,
                                        const json::object& registry) {
  if (const json::value* clients = entry.if_contains("clients"); clients == nullptr || !clients->is_array()) {
    entry["clients"] = json::array{"codex", "claude"};
  }
  // Copied because the entry is rewritten below while the id is still needed.
  const std::string id(text_of(entry, "id"));
  const json::object* held_record = builtin_model_record(id, false);

  std::optional<json::object> native;
  if (const json::value* value = entry.if_contains("nativeCapabilities"); value && value->is_object()) {
    native = value->get_object();
  }
  json::object previous_sources;
  // Read before the new sources replace it, since the main step needs to know which values came
  // from the registry last time.
  if (const json::value* value = entry.if_contains("capabilitySources"); value && value->is_object()) {
    previous_sources = value->get_object();
  }
  const std::array<Candidate, 2> candidates{Candidate{"parvex", &registry},
                                            Candidate{"codex", native ? &*native : nullptr}};
  const json::value* parvex = cache_document.is_object() ? cache_document.get_object().if_contains("parvex") : nullptr;
  // True only when the cache has no registry array. A registry that is present but does not know
  // this model does not keep the old values alive.
  const bool registry_absent = parvex == nullptr || !parvex->is_array();

  json::object sources;
  json::array missing;
  resolve_main_capabilities(entry, candidates, registry_absent, sources, missing, previous_sources);
  reconcile_vision(entry, sources, missing);

  for (std::string_view key : kOptionalCapabilities) {
    // Erased first, so a value that no candidate offers any more does not linger. Presence in a
    // candidate is enough here; the value is not validated.
    entry.erase(key);
    for (const Candidate& candidate : candidates) {
      const json::value* value = candidate.values ? candidate.values->if_contains(key) : nullptr;
      if (value == nullptr) continue;
      json::value copy = *value;
      entry[key] = std::move(copy);
      sources[key] = candidate.label;
      break;
    }
  }

  // Cleared whether or not the model reasons, so turning reasoning off also removes levels from an
  // earlier resolution. Each pair then picks its candidate separately, so the levels and the
  // default level may have different sources.
  for (const auto& [source_key, entry_key] : kReasoningPairs) entry.erase(entry_key);
  const json::value* reasoning = entry.if_contains("reasoning");
  if (reasoning && reasoning->is_bool() && reasoning->get_bool()) {
    for (const auto& [source_key, entry_key] : kReasoningPairs) {
      for (const Candidate& candidate : candidates) {
        const json::value* value = candidate.values ? candidate.values->if_contains(source_key) : nullptr;
        if (value == nullptr) continue;
        json::value copy = *value;
        entry[entry_key] = std::move(copy);
        sources[entry_key] = candidate.label;
        break;
      }
    }
  }

  resolve_official_protocols(entry, id, held_record);
  entry["capabilitySources"] = std::move(sources);
  entry["missingCapabilities"] = std::move(missing);
  return entry;
}

void resolve_catalog_entries(json::array& entries, const json::value& cache_document) {
  const RegistryIndex index = build_registry_index(cache_document);
  for (json::value& item : entries) {
    if (!item.is_object()) continue;
    // The id is copied out first because the object is moved into the call below.
    const std::string id(text_of(item.get_object(), "id"));
    item = resolve_model_capabilities(std::move(item.get_object()), cache_document, registry_capability(index, id));
  }
}

json::array resolve_catalog_entries_copy(const json::array& entries, const json::value& cache_document) {
  json::array copy = entries;
  resolve_catalog_entries(copy, cache_document);
  return copy;
}

}  // namespace qv::catalog
