/*
 * Finds the price rule for a model id by trying four levels of comparison, from exact names to
 * names without date stamps. match_reference_records normalises the query once and runs
 * rule_matches over the list at each level, which in turn passes the rule's names to name_matches.
 * The first level with a match decides the result. The string helpers keep no state and can be
 * used on their own.
 */
#include "traces/reference_match.hpp"

#include <cstdint>
#include <vector>

#include "platform/text.hpp"
#include "traces/json_access.hpp"

namespace qv::traces {
namespace {

// Expects both names in the form strip_models_prefix gives. Levels 0 and 1 compare alike; they
// differ in the names that rule_matches supplies.
bool name_matches(int level, const std::string& name, const std::string& query) {
  switch (level) {
    case 0:
    case 1:
      // A query without a maker matches the last segment, so "alpha-1" finds "maker/alpha-1", but
      // "other/alpha-1" does not.
      return name == query ||
             (query.find('/') == std::string::npos && last_path_segment(name) == query);
    case 2: return compact_model_key(name) == compact_model_key(query);
    default: {
      const std::string name_base = strip_date_suffix(name);
      const std::string query_base = strip_date_suffix(query);
      // At least one side must have lost a date stamp; otherwise this would repeat the comparison
      // of level 2.
      const bool dated = name_base != name || query_base != query;
      return dated && compact_model_key(name_base) == compact_model_key(query_base);
    }
  }
}

bool rule_matches(int level, const json::object& rule, const std::string& query) {
  const std::string id = reference_record_id(rule);
  const json::value* canonical = rule.if_contains("canonicalModelId");
  // A rule whose id contains a slash but which has no canonical id does not answer a query without
  // a slash, at any level.
  if ((canonical == nullptr || canonical->is_null()) && id.find('/') != std::string::npos &&
      query.find('/') == std::string::npos) {
    return false;
  }
  std::vector<std::string> names{id};
  if (auto text = as_string(canonical)) names.emplace_back(*text);
  // Aliases join from level 1, so a rule's own id or canonical id beats another rule's alias.
  if (level >= 1) {
    if (const json::array* aliases = as_array(rule.if_contains("aliases"))) {
      for (const auto& alias : *aliases) {
        if (alias.is_string()) names.emplace_back(alias.get_string());
      }
    }
  }
  for (const auto& raw : names) {
    if (raw.empty()) continue;
    const std::string name = strip_models_prefix(raw);
    if (!name.empty() && name_matches(level, name, query)) return true;
  }
  return false;
}

}  // namespace

std::string strip_models_prefix(std::string_view model_id) {
  std::string_view text = platform::trim_space(model_id);
  while (text.starts_with("models/")) text.remove_prefix(7);
  // Lower-casing comes last, so the prefix is matched in lower case only: "models/models/Alpha"
  // becomes "alpha".
  return platform::lower_unicode(text);
}

std::string reference_record_id(const json::object& record) {
  if (auto id = as_string(record.if_contains("modelId"))) return std::string(*id);
  if (const json::array* tokens = as_array(record.if_contains("tokens")); tokens && !tokens->empty()) {
    if (auto first = as_string(&tokens->front())) return std::string(*first);
  }
  return {};
}

std::string reference_identity(const json::object& record) {
  if (auto canonical = as_string(record.if_contains("canonicalModelId"))) return strip_models_prefix(*canonical);
  return strip_models_prefix(reference_record_id(record));
}

std::uint64_t reference_priority_of(const json::object& record) {
  return as_count(record.if_contains("referencePriority")).value_or(0);
}

std::string_view last_path_segment(std::string_view model_id) {
  const auto slash = model_id.rfind('/');
  return slash == std::string_view::npos ? model_id : model_id.substr(slash + 1);
}

// Punctuation and the maker are dropped, so "maker/alpha-1.5" and "alpha_15" both give "alpha15".
std::string compact_model_key(std::string_view model_id) {
  std::string key;
  for (char c : last_path_segment(model_id)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) key += c;
  }
  return key;
}

// The result is trimmed and lower-cased even when no stamp is found.
std::string strip_date_suffix(std::string_view model_id) {
  const std::string stripped = strip_models_prefix(model_id);
  const auto separator = stripped.find_last_of("-_");
  if (separator == std::string::npos) return stripped;
  const std::string_view stamp = std::string_view(stripped).substr(separator + 1);
  if (stamp.size() != 6 && stamp.size() != 8) return stripped;
  for (char c : stamp) {
    // number() below subtracts '0' from each character, so it relies on this check.
    if (c < '0' || c > '9') return stripped;
  }
  if (stamp.size() == 8 && !stamp.starts_with("20")) return stripped;
  auto number = [&](std::size_t pos, std::size_t width) {
    unsigned value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) value = value * 10 + static_cast<unsigned>(stamp[i] - '0');
    return value;
  };
  // A six-digit stamp is read as a year from 2000 on: 240229 is 29 February 2024.
  const unsigned year = stamp.size() == 8 ? number(0, 4) : 2000 + number(0, 2);
  const std::size_t at = stamp.size() == 8 ? 4 : 2;
  const unsigned month = number(at, 2);
  const unsigned day = number(at + 2, 2);
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return stripped;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // An impossible date is taken as part of the name: "alpha-20250229" keeps its ending because
  // 2025 is not a leap year, while "alpha-20240229" becomes "alpha".
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return stripped;
  return stripped.substr(0, separator);
}

const json::object* match_reference_records(const json::array& rules, std::string_view model_id) {
  const std::string query = strip_models_prefix(model_id);
  if (query.empty()) return nullptr;
  for (int level = 0; level <= 3; ++level) {
    std::vector<const json::object*> matches;
    for (const auto& rule : rules) {
      if (rule.is_object() && rule_matches(level, rule.get_object(), query)) matches.push_back(&rule.get_object());
    }
    // A looser level is tried only when this one found nothing.
    if (matches.empty()) continue;
    std::uint64_t best = UINT64_MAX;
    // The lowest number wins, and a record without a priority counts as 0, so it ranks ahead of
    // one with 1.
    for (const auto* rule : matches) best = std::min(best, reference_priority_of(*rule));
    const json::object* first = nullptr;
    std::string identity;
    for (const auto* rule : matches) {
      if (reference_priority_of(*rule) != best) continue;
      if (first == nullptr) {
        first = rule;
        identity = reference_identity(*rule);
      } else if (reference_identity(*rule) != identity) {
        // Two equally ranked rules for different models end the search, and looser levels are not
        // tried. Rules that share an identity are no conflict, and the first in list order is
        // returned.
        return nullptr;
      }
    }
    return first;
  }
  return nullptr;
}

}  // namespace qv::traces
