/*
 * Turns JSON embedded in the program into lookup tables about providers and models. The model
 * rules and verified models are parsed on first use, kept in function-local statics and handed out
 * by const reference, so callers share one copy for the life of the process. A resource that
 * cannot be read or parsed gives a null or empty table instead of an error. The verified models
 * are indexed under several spellings of their id, the loosest being the key from
 * `model_match_key`, and each index holds row positions in the one parsed list.
 */
#include "catalog/builtin_tables.hpp"

#include <array>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/embedded_text.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "resources/model_rules.hpp"
#include "resources/registry_snapshot.hpp"
#include "resources/verified_models.hpp"
#include "traces/reference_match.hpp"

namespace qv::catalog {
namespace {

namespace json = boost::json;

// The providers whose registry entries speak for a model's own vendor, as JSON
// text so that the list reads exactly as it is stored.
constexpr std::string_view kEmbeddedProviders =
    R"(["anthropic","openai","deepseek","google","xai","moonshotai","alibaba","zhipuai","minimax",)"
    R"("volcengine","xiaomi","mistral","cohere","ai21","inception","longcat","stepfun","bailing"])";

// Registry provider ids that are another name of an embedded provider.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kProviderAliases{{
    {"zai", "zhipuai"},
    {"bytedance-seed", "volcengine"},
    {"meituan", "longcat"},
    {"moonshotai-cn", "moonshotai"},
    {"alibaba-cn", "alibaba"},
    {"google-vertex", "google"},
}};

// Vendors outside the embedded list whose own registry entries still speak for
// their models.
constexpr std::array<std::string_view, 2> kOwnVendorsOutsideList{"tencent", "meta"};

// Anchored at the start only, so it needs a partial match. The closing group demands a separator
// or the end after the name: "gpt-image-1" and "qwen3-embedding" match, "embedder" does not. Case
// matters, and an id with a provider path in front does not match.
constexpr std::string_view kNonChatPattern =
    R"(^(?:text-embedding|gpt-image|dall-e|embed|embedding|rerank|bge-reranker|sora|veo|imagen|whisper|tts|)"
    R"(doubao-(?:embedding|seedream|seedance|seed3d)|hyper3d|hitem3d|qwen\d?(?:\.\d)?-(?:embedding|reranker))(?:[-_.]|$))";

// Gives JSON null both for missing text and for invalid JSON, so callers must check the kind
// before reading.
json::value parse_embedded(core::EmbeddedText& resource) {
  const auto& text = core::embedded_text(resource);
  if (!text) return nullptr;
  auto parsed = core::parse_json(*text);
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

// Empty text counts as not numeric, so an empty part between two dashes never passes for a number.
bool ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One "-"-separated part of a model id segment and the position where it starts.
struct TrailingPart {
  std::string_view text;
  // When it is above 0, `start - 1` is the position of the dash before the part, which is the
  // `end` to pass for the next part to the left.
  std::size_t start;
};

// The part that ends at `end` (the text's end or the position of a "-").
std::optional<TrailingPart> part_before(std::string_view text, std::size_t end) {
  // Reached when the segment begins with a dash; it also keeps `end - 1` below from wrapping
  // around.
  if (end == 0) return std::nullopt;
  const auto dash = text.rfind('-', end - 1);
  if (dash == std::string_view::npos) return TrailingPart{text.substr(0, end), 0};
  return TrailingPart{text.substr(dash + 1, end - dash - 1), dash + 1};
}

// The segment without a trailing "-YYYY-MM-DD" date, else without a trailing
// "-" and 4 to 8 digits of a version stamp.
std::string_view without_date_or_stamp(std::string_view segment) {
  // Reads the parts from right to left. For "gpt-4o-2024-08-06" the day starts at 15, the month at
  // 12 and the year at 7, so the first 6 characters remain: "gpt-4o". Only lengths and digits are
  // checked, not calendar ranges.
  auto day = part_before(segment, segment.size());
  // A segment without a dash is returned whole, so a bare "20240806" is kept.
  if (!day || day->start == 0) return segment;
  auto month = part_before(segment, day->start - 1);
  auto year = month && month->start > 0 ? part_before(segment, month->start - 1) : std::nullopt;
  if (year && day->text.size() == 2 && month->text.size() == 2 && year->text.size() == 4 &&
      ascii_digits(day->text) && ascii_digits(month->text) && ascii_digits(year->text)) {
    // The date goes with the "-" before it; a segment that is only a date keeps nothing.
    return segment.substr(0, year->start == 0 ? 0 : year->start - 1);
  }
  // "gpt-4-0613" becomes "gpt-4", while a short number as in "gpt-4" stays because it has fewer
  // than 4 digits.
  if (day->text.size() >= 4 && day->text.size() <= 8 && ascii_digits(day->text)) {
    return segment.substr(0, day->start - 1);
  }
  return segment;
}

VerifiedModels build_verified_models() {
  VerifiedModels models;
  json::value list = parse_embedded(resources::verified_models);
  if (!list.is_array()) return models;
  // The list is moved into place before `rows` refers to it. The indexes store positions, not
  // pointers, so they stay valid when `models` is moved.
  models.list = std::move(list);
  const json::array& rows = models.list.get_array();
  for (std::size_t position = 0; position < rows.size(); ++position) {
    auto id = core::as_string(core::member(&rows[position], "modelId"));
    if (!id) continue;
    // `try_emplace` keeps the first row when several share a key, so the order of the list decides
    // which one wins.
    models.by_model_id.try_emplace(std::string(*id), position);
    models.by_stripped_id.try_emplace(traces::strip_models_prefix(*id), position);
    std::string key = model_match_key(*id);
    // The raw id is tested, so an id with any slash stays out of this index. The key is copied
    // here because the next line moves it.
    if (id->find('/') == std::string_view::npos) models.by_direct_match_key.try_emplace(key, position);
    models.by_match_key.try_emplace(std::move(key), position);
  }
  return models;
}

}  // namespace

json::value embedded_provider_list() {
  auto parsed = core::parse_json(kEmbeddedProviders);
  return parsed ? std::move(*parsed) : json::value(json::array());
}

// An id that is no alias comes back unchanged: "zai" gives "zhipuai", "openai" stays "openai".
std::string canonical_provider_id(std::string_view provider_id) {
  for (const auto& [alias, canonical] : kProviderAliases) {
    if (alias == provider_id) return std::string(canonical);
  }
  return std::string(provider_id);
}

// Accepts more than `embedded_provider_list` holds: "tencent" passes by the extra vendors, and
// "meituan" passes because its alias "longcat" is listed.
bool is_embedded_provider(std::string_view provider_id) {
  for (std::string_view own : kOwnVendorsOutsideList) {
    if (own == provider_id) return true;
  }
  const json::value list = embedded_provider_list();
  return core::array_has_string(&list, canonical_provider_id(provider_id));
}

const json::value& model_rules() {
  static const json::value rules = parse_embedded(resources::model_rules);
  return rules;
}

const VerifiedModels& verified_models() {
  static const VerifiedModels models = build_verified_models();
  return models;
}

// Looks up the exact id, without the looser keys. No value means an unknown id or a row without a
// protocol array; an empty array gives an empty vector instead.
std::optional<std::vector<std::string>> verified_model_protocols(std::string_view model_id) {
  const VerifiedModels& models = verified_models();
  auto found = models.by_model_id.find(std::string(model_id));
  if (found == models.by_model_id.end()) return std::nullopt;
  const json::array* listed = core::as_array(core::member(&models.list.get_array()[found->second], "protocols"));
  if (listed == nullptr) return std::nullopt;
  std::vector<std::string> protocols;
  for (const auto& name : *listed) {
    if (name.is_string()) protocols.emplace_back(name.get_string());
  }
  return protocols;
}

const std::expected<std::string, std::string>& registry_snapshot_text() {
  return core::embedded_text(resources::registry_snapshot);
}

const re2::RE2& non_chat_model_pattern() {
  static const re2::RE2 pattern(kNonChatPattern);
  return pattern;
}

// The date or stamp goes before "-ga", so "x-ga-20250101" gives "x", but "x-20250101-ga" gives
// "x20250101". Dropping punctuation makes "claude-3.5-sonnet" and "claude-3-5-sonnet" share the
// key "claude35sonnet". Letter case is kept, and an id without ASCII letters or digits gives an
// empty key.
std::string model_match_key(std::string_view model_id) {
  const std::string stripped = traces::strip_models_prefix(model_id);
  std::string_view segment = traces::last_path_segment(stripped);
  segment = without_date_or_stamp(segment);
  if (segment.ends_with("-ga")) segment.remove_suffix(3);
  std::string key;
  for (char c : segment) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) key += c;
  }
  return key;
}

}  // namespace qv::catalog
