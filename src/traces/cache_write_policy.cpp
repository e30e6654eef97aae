/*
 * Fills in how cache writes are charged for price rules that carry no cache-write price. The
 * embedded JSON table is parsed once, on first use, into rows that are then searched in table
 * order. A rule list is narrowed to the usable reference rules, and each copy gets the policy
 * found by its provider and model id.
 */
#include "traces/cache_write_policy.hpp"

#include "core/embedded_text.hpp"
#include "core/json.hpp"
#include "platform/text.hpp"
#include "resources/cache_write_policies.hpp"
#include "traces/json_access.hpp"
#include "traces/pricing.hpp"
#include "traces/reference_match.hpp"

namespace qv::traces {

const std::vector<CacheWritePolicyRow>& cache_write_policy_rows() {
  static const std::vector<CacheWritePolicyRow> rows = [] {
    std::vector<CacheWritePolicyRow> made;
    // Part of the build: the table always decodes and its patterns always compile.
    const auto& text = core::embedded_text(resources::cache_write_policies);
    auto parsed = text ? core::parse_json(*text) : std::unexpected(text.error());
    if (!parsed || !parsed->is_array()) return made;
    for (const auto& entry : parsed->get_array()) {
      CacheWritePolicyRow row;
      row.provider_id = std::string(as_string(member(entry, "providerId")).value_or(""));
      const std::string pattern(as_string(member(entry, "modelPattern")).value_or(""));
      // An entry without a pattern leaves the pointer null, which the lookup reads as a match for
      // every model.
      if (!pattern.empty()) row.model_pattern = std::make_unique<re2::RE2>(pattern);
      row.policy = value_or_null(member(entry, "policy"));
      if (auto scope = as_string(member(entry, "storageScope"))) row.storage_scope = std::string(*scope);
      made.push_back(std::move(row));
    }
    return made;
  }();
  return rows;
}

std::optional<json::value> embedded_cache_write_policy(std::string_view provider_id, std::string_view model_id) {
  const std::string lowered = platform::lower_unicode(model_id);
  for (const auto& row : cache_write_policy_rows()) {
    if (row.provider_id != provider_id) continue;
    // The match may lie anywhere in the id, and the first fitting row ends the search, so narrow
    // patterns must stand before a provider's catch-all row.
    if (!row.model_pattern || re2::RE2::PartialMatch(lowered, *row.model_pattern)) return row.policy;
  }
  return std::nullopt;
}

json::value apply_cache_write_policy(json::value rule) {
  json::object* object = rule.if_object();
  if (object == nullptr || as_string(object->if_contains("source")) != "parvex") return rule;
  std::optional<json::value> policy;
  const std::string provider(as_string(object->if_contains("providerId")).value_or(""));
  if (!as_number(object->if_contains("cacheWrite"))) policy = embedded_cache_write_policy(provider, platform::trim_space(reference_record_id(*object)));
  // Old policy fields go first, so a rule that has since gained a price does not keep a policy
  // from an earlier pass.
  object->erase("cacheWritePolicy");
  object->erase("cacheWritePolicySource");
  if (policy) {
    (*object)["cacheWritePolicy"] = std::move(*policy);
    (*object)["cacheWritePolicySource"] = "official";
    if (provider == "volcengine" || provider == "bytedance-seed") (*object)["cacheStorageScope"] = "explicit";
  }
  return rule;
}

json::array price_rules_with_cache_policy(const json::array& rules) {
  json::array out;
  for (const auto& rule : rules) {
    if (find_exact_reference_rule(rule)) out.push_back(apply_cache_write_policy(rule));
  }
  return out;
}

}  // namespace qv::traces
