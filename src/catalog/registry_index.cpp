/*
 * Turns a registry catalog into flat capability records and finds the record that a model id
 * stands for. load_model_capabilities_cache delivers a document of such records, from the cache
 * file or flattened from the built-in snapshot. build_registry_index copies them and files them
 * under several spellings in five maps, and lookups probe those maps from exact to loose. Index
 * entries refer to records by position, so records, identities and maps have to stay in step. A
 * lower priority wins a contested key, and a tie between different models makes the key unusable.
 */
#include "catalog/registry_index.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>

#include "catalog/builtin_tables.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "platform/text.hpp"
#include "traces/reference_match.hpp"

namespace qv::catalog {

namespace json = boost::json;
namespace fs = std::filesystem;

using traces::compact_model_key;
using traces::last_path_segment;
using traces::strip_date_suffix;
using traces::strip_models_prefix;

namespace {

// A registry limit: a finite number of at least 1, its fraction dropped; values
// too large for an unsigned 64-bit count are not taken.
std::optional<std::uint64_t> registry_limit(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64() >= 1 ? std::optional(value->get_uint64()) : std::nullopt;
  if (value->is_int64()) {
    return value->get_int64() >= 1 ? std::optional(static_cast<std::uint64_t>(value->get_int64())) : std::nullopt;
  }
  if (value->is_double()) {
    const double number = value->get_double();
    // The bound is 2^64, the first double that no longer fits; converting it or anything larger
    // would be undefined. The test against 1 comes before the truncation, so 0.9 is refused while
    // 4096.7 becomes 4096.
    if (!std::isfinite(number) || number < 1 || number >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

json::array to_array(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& text : list) out.emplace_back(text);
  return out;
}

// Copies only what the record states in a usable form, so an absent member means that the registry
// said nothing, as distinct from a stated false. read_model_capability drops a record for which
// this returns an empty object.
json::object registry_capability_object(const json::object& record) {
  json::object capability;
  const json::value* limit = record.if_contains("limit");
  const std::pair<const char*, const char*> limits[] = {
      {"context", "contextWindow"}, {"input", "maxInputTokens"}, {"output", "maxOutputTokens"}};
  for (const auto& [from, to] : limits) {
    if (auto number = registry_limit(core::member(limit, from))) capability[to] = *number;
  }
  const json::value* modalities = record.if_contains("modalities");
  const auto inputs = normalize_string_list(core::member_or_null(modalities ? *modalities : json::value(), "input"));
  if (!inputs.empty()) {
    capability["inputModalities"] = to_array(inputs);
    // A substring test, so a kind such as "image_url" counts too; the list is already lower-cased,
    // which lets "PDF" match. A list of only "text" gives a stated false, whereas without usable
    // inputs the member stays absent.
    capability["vision"] = std::any_of(inputs.begin(), inputs.end(), [](const std::string& kind) {
      return kind.find("image") != std::string::npos || kind.find("pdf") != std::string::npos ||
             kind.find("vision") != std::string::npos;
    });
  }
  const auto outputs = normalize_string_list(core::member_or_null(modalities ? *modalities : json::value(), "output"));
  if (!outputs.empty()) capability["outputModalities"] = to_array(outputs);
  if (const json::value* temperature = record.if_contains("temperature"); temperature && temperature->is_bool()) {
    capability["temperature"] = *temperature;
  }
  // The registry value may be an object naming a field or a plain boolean. The object form is read
  // here and counts only for the two field names below; the boolean form is left to the flags
  // loop, so the two never overwrite each other.
  if (const json::value* interleaved = record.if_contains("interleaved"); interleaved && interleaved->is_object()) {
    const std::string field = core::json_str(*interleaved, "field");
    if (field == "reasoning_content" || field == "reasoning_details") {
      capability["interleavedThinking"] = true;
      capability["interleavedField"] = field;
    }
  }
  const std::pair<const char*, const char*> flags[] = {{"reasoning", "reasoning"},
                                                       {"tool_call", "toolCalling"},
                                                       {"structured_output", "structuredOutput"},
                                                       {"interleaved", "interleavedThinking"}};
  for (const auto& [from, to] : flags) {
    // Only real booleans are copied: a "reasoning" object sets no flag here and is searched for
    // effort options further down.
    if (const json::value* flag = record.if_contains(from); flag && flag->is_bool()) capability[to] = *flag;
  }

  const json::value* reasoning = record.if_contains("reasoning");
  const json::value* options = record.if_contains("reasoning_options");
  // Effort options are sought in order: an array in "reasoning_options", an array in "options"
  // inside "reasoning", then whatever "effort" inside "reasoning" holds. That last one may be
  // missing or not an array, hence the second check before use.
  if (options == nullptr || !options->is_array()) {
    const json::value* nested = core::member(reasoning, "options");
    options = nested && nested->is_array() ? nested : core::member(reasoning, "effort");
  }
  if (options != nullptr && options->is_array()) {
    std::vector<std::string> levels;
    for (const auto& option : options->get_array()) {
      // A bare string is wrapped in a one-element array so that it passes the same filter as an
      // object's "values" list. For example ["low", {"values": ["Low", "high"]}] gives the levels
      // "low" and "high", because the search below drops repeats across options.
      const json::value listed = option.is_string() ? json::value(json::array{option}) : core::member_or_null(option, "values");
      for (auto& level : normalize_string_list(listed)) {
        if (std::find(levels.begin(), levels.end(), level) == levels.end()) levels.push_back(std::move(level));
      }
    }
    // The options are kept as the registry wrote them, beside the flattened levels. An empty array
    // still yields both members.
    capability["reasoningOptions"] = *options;
    capability["levels"] = to_array(levels);
  }
  return capability;
}

// Files a record under a key and settles contests; index.identities must be filled first. A
// smaller priority takes the key over and wipes an earlier tie, a larger one changes nothing, and
// a repeat by the same identity leaves the first holder. With priorities 1, 1 and 0 from three
// different models, the second marks the key ambiguous and the third takes it with the mark gone.
void insert_key(RegistryIndex& index, std::size_t map, RegistryKey key, std::size_t record, std::uint64_t priority) {
  auto [entry, inserted] = index.maps[map].try_emplace(std::move(key), RegistryIndex::Entry{record, priority, false});
  if (inserted) return;
  RegistryIndex::Entry& held = entry->second;
  if (priority < held.priority) {
    held = RegistryIndex::Entry{record, priority, false};
  } else if (priority == held.priority && index.identities[held.record] != index.identities[record]) {
    held.ambiguous = true;
  }
}

}  // namespace

// Mixes the flag in so that a whole name and a last segment with equal text get different hashes.
// Equality compares both fields, so a collision costs time, not correctness.
std::size_t RegistryKeyHash::operator()(const RegistryKey& key) const noexcept {
  return std::hash<std::string>{}(key.text) ^ (key.path_flag ? 0x9e3779b97f4a7c15ULL : 0);
}

std::vector<std::string> normalize_string_list(const json::value& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& element : value.get_array()) {
    if (!element.is_string()) continue;
    const std::string_view text = element.get_string();
    // Trimming serves only the blank test; a kept string retains its outer spaces. The size limit
    // applies to the bytes before lower-casing.
    if (text.size() > kMaxListedStringBytes || platform::trim_space(text).empty()) continue;
    std::string lowered = platform::lower_unicode(text);
    // Compared after lower-casing, so ["Text", "text"] gives a single "text"; first-seen order is
    // kept.
    if (std::find(out.begin(), out.end(), lowered) == out.end()) out.push_back(std::move(lowered));
  }
  return out;
}

std::uint64_t reference_priority(std::string_view provider_key, std::string_view model_id) {
  // Without a slash the whole id is taken as the vendor, since find returns npos and substr then
  // keeps everything.
  const std::string_view vendor = model_id.substr(0, model_id.find('/'));
  // Tested before the service names, so a Bedrock or Azure provider still gets 0 when the vendor
  // part names that same provider.
  if (canonical_provider_id(provider_key) == canonical_provider_id(vendor)) return 0;
  if (provider_key == "amazon-bedrock" || provider_key == "aws-bedrock" || provider_key == "bedrock") return 1;
  if (provider_key == "azure" || provider_key == "azure-cognitive-services") return 2;
  return kUnrankedPriority;
}

json::array read_model_capability(const json::value& catalog) {
  json::array records;
  if (!catalog.is_object()) return records;
  // Pointers avoid copying whole providers; they hold because the catalog is not changed while
  // they are in use.
  std::vector<const json::key_value_pair*> providers;
  for (const auto& provider : catalog.get_object()) {
    if (core::member(provider.value(), "models") && core::member(provider.value(), "models")->is_object()) {
      providers.push_back(&provider);
    }
  }
  auto by_key = [](const json::key_value_pair* a, const json::key_value_pair* b) { return a->key() < b->key(); };
  // Sorting by key, here and for the models below, makes the record order, and the choice of
  // records that fit under the cap, independent of the order in the document.
  std::sort(providers.begin(), providers.end(), by_key);
  for (const auto* provider : providers) {
    const std::string provider_key(provider->key());
    std::vector<const json::key_value_pair*> models;
    for (const auto& model : provider->value().get_object().at("models").get_object()) models.push_back(&model);
    std::sort(models.begin(), models.end(), by_key);
    for (const auto* model : models) {
      const std::string model_key(model->key());
      if (model_key.empty() || model_key.size() > kMaxRegistryModelKeyBytes || !model->value().is_object()) continue;
      const json::object& registry = model->value().get_object();
      json::object capability = registry_capability_object(registry);
      if (capability.empty()) continue;
      const json::value* canonical_value = registry.if_contains("canonical_model_id");
      // Without a stated canonical id one is built from the provider's canonical name and the
      // model key: model "foo-1" under a provider whose canonical name is "acme" becomes
      // "acme/foo-1".
      const bool has_canonical = canonical_value && canonical_value->is_string();
      const std::string canonical = has_canonical ? std::string(canonical_value->get_string())
                                                  : canonical_provider_id(provider_key) + "/" + model_key;
      json::object record;
      record["modelId"] = strip_models_prefix(model_key);
      record["sourceId"] = provider_key + "/" + model_key;
      record["providerId"] = strip_models_prefix(provider_key);
      record["canonicalModelId"] = canonical;
      record["aliases"] = json::array{json::value(canonical), json::value(std::string(last_path_segment(canonical)))};
      // A provider that is not embedded and states no canonical id gets 99. Its canonical id was
      // built from its own name just above, so comparing the two could pass it off as the model's
      // own vendor.
      record["referencePriority"] = has_canonical || is_embedded_provider(provider_key)
                                        ? reference_priority(provider_key, canonical)
                                        : kUnrankedPriority;
      record["capability"] = std::move(capability);
      records.emplace_back(std::move(record));
      if (records.size() >= kMaxRegistryRecords) return records;
    }
  }
  return records;
}

std::expected<json::value, std::string> load_model_capabilities_cache(const fs::path& data_folder) {
  // A failed read goes back to the caller, but an absent file, broken JSON or another version
  // falls through to the built-in snapshot.
  auto read = core::read_regular_file(data_folder / kCapabilitiesCacheFile, core::kCap64MiB);
  if (!read) return std::unexpected(read.error());
  if (*read) {
    auto parsed = core::parse_json(**read);
    if (parsed && parsed->is_object()) {
      json::object& document = parsed->get_object();
      const json::value* version = document.if_contains("version");
      const json::value* records = document.if_contains("parvex");
      const bool version_one = version && core::as_count(version) == 1u;
      if (version_one && records && records->is_array()) {
        document.erase("litellm");
        const auto& list = records->get_array();
        if (std::any_of(list.begin(), list.end(), [](const json::value& record) {
              const json::value* canonical = core::member(record, "canonicalModelId");
              return canonical && canonical->is_string();
            })) {
          return std::move(*parsed);
        }
      }
    }
  }
  // Built once: reading the snapshot's thousands of records is not free, and it never changes.
  static const std::expected<json::value, std::string> fallback = []() -> std::expected<json::value, std::string> {
    // Runs at the first need, and the static keeps the result, failures included: a snapshot that
    // could not be loaded is not tried again in this process.
    const auto& text = registry_snapshot_text();
    if (!text) return std::unexpected(text.error());
    auto snapshot = core::parse_json(*text);
    if (!snapshot) return std::unexpected(snapshot.error());
    return json::value(json::object{{"version", 1},
                                    {"parvex", read_model_capability(core::member_or_null(*snapshot, "catalog"))}});
  }();
  // Returned as a copy, so a caller can change its document without touching the shared one.
  return fallback;
}

RegistryIndex build_registry_index(const json::value& cache_document) {
  RegistryIndex index;
  if (const json::value* records = core::member(cache_document, "parvex"); records && records->is_array()) {
    index.records = records->get_array();
  }
  for (const auto& value : index.records) {
    // A record that is not an object gets an empty identity, which keeps both lists aligned by
    // position. The whole list is built before the first insert_key call, which compares
    // identities.
    index.identities.push_back(value.is_object() ? traces::reference_identity(value.get_object()) : std::string());
  }
  for (std::size_t at = 0; at < index.records.size(); ++at) {
    if (!index.records[at].is_object()) continue;
    const json::object& record = index.records[at].get_object();
    // A record without a readable priority counts as 0, the most preferred.
    const std::uint64_t priority = core::as_count(record.if_contains("referencePriority")).value_or(0);
    const std::string id = traces::reference_record_id(record);
    const json::value* canonical = record.if_contains("canonicalModelId");
    // Such a record is filed only with path_flag false. A bare id is looked up with the flag true,
    // so it cannot reach the record; the vendor part has to be given.
    const bool whole_names_only = (canonical == nullptr || canonical->is_null()) && id.find('/') != std::string::npos;

    std::vector<std::pair<std::string, bool>> names;  // name, primary
    if (!id.empty()) names.emplace_back(strip_models_prefix(id), true);
    if (canonical && canonical->is_string() && !canonical->get_string().empty()) {
      names.emplace_back(strip_models_prefix(canonical->get_string()), true);
    }
    if (const json::value* aliases = record.if_contains("aliases"); aliases && aliases->is_array()) {
      for (const auto& alias : aliases->get_array()) {
        if (alias.is_string() && !alias.get_string().empty()) names.emplace_back(strip_models_prefix(alias.get_string()), false);
      }
    }
    // Names of one record may coincide or share a last segment, so the same key can be inserted
    // repeatedly; insert_key sees equal identities and marks nothing ambiguous.
    for (const auto& [name, primary] : names) {
      const std::string segment(last_path_segment(name));
      for (std::size_t map : {std::size_t{0}, std::size_t{1}}) {
        // Map 0 is kept for ids and canonical ids and is probed first, so an alias of one model
        // cannot contest the primary name of another there.
        if (map == 0 && !primary) continue;
        insert_key(index, map, {false, name}, at, priority);
        if (!whole_names_only) insert_key(index, map, {true, segment}, at, priority);
      }
      const std::string undated = strip_date_suffix(name);
      const std::string compact = compact_model_key(name);
      const std::string compact_undated = compact_model_key(undated);
      // The same compact text goes in under both flags, because a lookup sets its flag by whether
      // the requested id contains a slash.
      for (bool flag : {false, true}) {
        if (flag && whole_names_only) continue;
        insert_key(index, 2, {flag, compact}, at, priority);
        insert_key(index, 3, {flag, compact_undated}, at, priority);
        if (undated != name) insert_key(index, 4, {flag, compact_undated}, at, priority);
      }
    }
  }
  return index;
}

// The pointer refers into index.records, so it holds only while the index lives and its records
// stay unchanged.
const json::object* registry_index_lookup(const RegistryIndex& index, std::string_view model_id) {
  const std::string name = strip_models_prefix(model_id);
  if (name.empty()) return nullptr;
  const bool flag = name.find('/') == std::string::npos;
  const std::string undated = strip_date_suffix(name);
  // The last probe depends on the requested id. A dated one goes to map 3, where dated and undated
  // names meet without their stamps. An undated one has already tried its compact form in map 2,
  // so map 4, filled from dated names only, is what can still add a match.
  const std::pair<std::size_t, std::string> probes[] = {
      {0, name},
      {1, name},
      {2, compact_model_key(name)},
      {undated != name ? std::size_t{3} : std::size_t{4}, compact_model_key(undated)},
  };
  for (const auto& [map, text] : probes) {
    auto found = index.maps[map].find(RegistryKey{flag, text});
    if (found == index.maps[map].end()) continue;
    // An ambiguous key ends the search. Going on to a weaker map could pick one of the very models
    // that the stronger key could not decide between.
    if (found->second.ambiguous) return nullptr;
    const json::value& record = index.records[found->second.record];
    return record.is_object() ? &record.get_object() : nullptr;
  }
  return nullptr;
}

json::object registry_capability(const RegistryIndex& index, std::string_view model_id) {
  const json::object* record = registry_index_lookup(index, model_id);
  if (record == nullptr) return {};
  if (const json::value* canonical = record->if_contains("canonicalModelId"); canonical && canonical->is_string()) {
    // When the canonical id leads nowhere or is ambiguous, the first record stands. The step is
    // not repeated, so canonical ids that point at each other cannot loop.
    if (const json::object* second = registry_index_lookup(index, canonical->get_string())) record = second;
  }
  const json::value* capability = record->if_contains("capability");
  return capability && capability->is_object() ? capability->get_object() : json::object{};
}

}  // namespace qv::catalog
