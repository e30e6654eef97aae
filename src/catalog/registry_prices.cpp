/*
 * Filters registry data down to what pricing and metadata requests can use. Candidate selection
 * takes positions into a list of entries, ranks the provider against the model's vendor, and runs
 * registry_cost_fields merely to learn whether the cost is usable. The code keeps no state, and
 * unusable input is skipped rather than reported as an error.
 */
#include "catalog/registry_prices.hpp"

#include <cmath>
#include <utility>

#include "catalog/builtin_tables.hpp"
#include "catalog/registry_index.hpp"
#include "core/json_access.hpp"

namespace qv::catalog {

namespace json = boost::json;

std::optional<json::object> registry_cost_fields(const json::value& cost) {
  static constexpr std::pair<const char*, const char*> kFields[] = {
      {"input", "input"},          {"output", "output"},         {"cache_read", "cacheRead"},
      {"cache_write", "cacheWrite"}, {"cache_write_1h", "cacheWrite1h"}, {"reasoning", "reasoning"},
      {"input_audio", "inputAudio"}, {"output_audio", "outputAudio"}};
  json::object fields;
  for (const auto& [from, to] : kFields) {
    const json::value* value = core::member(cost, from);
    if (value == nullptr || !value->is_number()) continue;
    const double number = value->to_number<double>();
    // Negative zero passes: it is not below zero.
    if (std::isfinite(number) && !(number < 0)) fields[to] = *value;
  }
  if (!fields.contains("input") || !fields.contains("output")) return std::nullopt;
  return fields;
}

std::vector<PricedCandidate> priced_registry_candidates(const std::vector<std::size_t>& positions,
                                                        const std::vector<RegistryEntry>& entries,
                                                        std::string_view model_id) {
  std::vector<PricedCandidate> out;
  const std::string vendor = canonical_provider_id(model_id.substr(0, model_id.find('/')));
  for (std::size_t position : positions) {
    // A position past the end is skipped, so it cannot read outside the list.
    if (position >= entries.size()) continue;
    const RegistryEntry& entry = entries[position];
    const std::uint64_t priority = reference_priority(entry.provider_key, model_id);
    // Drops kUnrankedPriority, 99, and keeps the ranks 0, 1 and 2.
    if (priority > 98) continue;
    if (!registry_cost_fields(core::member_or_null(entry.record, "cost"))) continue;
    out.push_back({position, priority, entry.model_key, entry.provider_key != vendor});
  }
  return out;
}

std::vector<std::string> metadata_topics(const json::value& topics) {
  std::vector<std::string> out;
  if (!topics.is_array()) return out;
  for (const auto& topic : topics.get_array()) {
    if (!topic.is_string()) continue;
    const std::string_view text = topic.get_string();
    if (text == "models" || text == "capabilities" || text == "pricing") out.emplace_back(text);
  }
  return out;
}

bool tier_before(const json::value& a, const json::value& b) {
  const json::value& from_a = core::member_or_null(a, "fromInputTokens");
  const json::value& from_b = core::member_or_null(b, "fromInputTokens");
  // A missing or non-numeric threshold counts as 0 and so sorts ahead of positive ones. Equal
  // thresholds give false both ways, as a sort comparator must.
  const double left = from_a.is_number() ? from_a.to_number<double>() : 0;
  const double right = from_b.is_number() ? from_b.to_number<double>() : 0;
  return left < right;
}

}  // namespace qv::catalog
