/*
 * Folds the token counts and cost of one trace record at a time into JSON totals that the caller
 * keeps. The per-model path finds or creates the entry for the record's model, then updates its
 * cost, its counts and the flags that say how far those sums can be relied on. A stored flag or
 * list of gaps carries over from record to record, so a later good record does not erase an
 * earlier gap. Several steps read the entry's old state, so they have to run before the sums are
 * added. The cache-hit path is separate: it takes a record's usage whole or only counts it as
 * excluded.
 */
#include "traces/usage_aggregates.hpp"

#include <array>
#include <optional>
#include <string>

#include "traces/json_access.hpp"

namespace qv::traces {
namespace {

// Ties together the three spellings of one kind of token: `name` is used in the lists of
// incomplete and invalid fields and in the known counts, `aggregate_key` in the model's entry, and
// `usage_key` in the record's usage.
struct Category {
  std::string_view name;
  std::string_view aggregate_key;
  std::string_view usage_key;
};

// The spellings differ where it is easy to slip: a gap listed as "cacheWrite" concerns the sum
// stored as "cacheCreation", and "input" stands for the uncached input alone, not for
// "inputTotal".
constexpr std::array<Category, 5> kCategories{{
    {"input", "input", "inputUncachedTokens"},
    {"cacheRead", "cacheRead", "cacheReadTokens"},
    {"cacheWrite", "cacheCreation", "cacheCreationTokens"},
    {"output", "output", "outputTokens"},
    {"total", "total", "totalTokens"},
}};

// Writes the key even when there is nothing to add, so a missing count leaves an existing sum as
// it was and turns an absent one into 0. Code that must tell absent from 0 has to look before this
// runs.
void add_count(json::object& entry, std::string_view key, std::optional<std::uint64_t> count) {
  const std::uint64_t base = as_count(entry.if_contains(key)).value_or(0);
  entry[key] = base + count.value_or(0);
}

bool list_has(const json::array& list, std::string_view name) {
  for (const auto& item : list) {
    if (item.is_string() && item.get_string() == name) return true;
  }
  return false;
}

void append_unique(json::array& list, std::string_view name) {
  if (!list_has(list, name)) list.emplace_back(name);
}

}  // namespace

// Works on the entry in place. A record without a model name is gathered under the empty key
// instead of being skipped.
void add_model_usage(json::value& usage_by_model, const json::value& record) {
  if (!usage_by_model.is_object()) usage_by_model = json::object{};
  const std::string model(as_string(at_path(record, {"request", "model"})).value_or(""));
  const json::value& usage = value_or_null(member(&record, "usage"));
  auto usage_count = [&](std::string_view key) { return as_count(member(&usage, key)); };

  // Indexing inserts a null when the model is not there yet, so a slot that is not an object means
  // a new entry.
  json::value& slot = usage_by_model.get_object()[model];
  const bool is_new = !slot.is_object();
  if (is_new) {
    const json::value* api_type = at_path(record, {"request", "apiType"});
    slot = json::object{{"version", 2},       {"input", 0},         {"inputTotal", 0},
                        {"inputTotalComplete", true}, {"output", 0}, {"cacheRead", 0},
                        {"cacheCreation", 0}, {"total", 0},         {"apiType", api_type ? *api_type : json::value(nullptr)}};
  }
  json::object& entry = slot.get_object();

  // Captured cost: null until some amount was seen; incomplete for good once any snapshot was.
  const json::value* previous = entry.if_contains("capturedCost");
  const auto previous_cost = as_number(member(previous, "cost"));
  const auto known = as_number(at_path(record, {"costSnapshot", "knownCostUsd"}));
  // An entry with no captured cost yet counts as complete, so its first record decides. From then
  // on the stored flag is carried along, and a record whose snapshot lacks a true "costComplete"
  // turns it false.
  const bool previous_complete = previous == nullptr || (member(previous, "complete") && *member(previous, "complete") == true);
  const json::value* snapshot_complete = at_path(record, {"costSnapshot", "costComplete"});
  const bool complete = previous_complete && snapshot_complete && *snapshot_complete == true;
  json::value cost = nullptr;
  // An amount missing on one side counts as 0, but with both missing the cost stays null, which
  // keeps unknown apart from free. For example, null and then 0.02 gives 0.02; a next record
  // without an amount leaves 0.02 and marks it incomplete.
  if (previous_cost || known) cost = number_or_null(previous_cost.value_or(0) + known.value_or(0));
  entry["capturedCost"] = json::object{{"cost", cost}, {"complete", complete}};

  // Has to run before the sums below, which create "inputTotal" when it is absent. An entry that
  // lacked it has records behind it that the new sum will not cover.
  if (const json::value* total = entry.if_contains("inputTotal"); total == nullptr || total->is_null()) {
    entry["inputTotalComplete"] = false;
  }

  // An entry stored without these counts gets a starting value from its old sums, so this also
  // comes before they change. A sum other than 0 proves at least one known value; a sum of 0 does
  // so only if the field is listed neither as incomplete nor as invalid. With "output" at 500 the
  // count starts at 1, and a record with a valid output count makes it 2. The result is thus a
  // lower bound, not the exact number of past records.
  if (!as_object(entry.if_contains("knownFieldCounts"))) {
    json::object counts;
    for (const auto& category : kCategories) {
      const auto existing = as_count(entry.if_contains(category.aggregate_key));
      std::uint64_t initial = 0;
      if (!is_new && existing) {
        if (*existing != 0) {
          initial = 1;
        } else if (!array_has_string(entry.if_contains("incompleteFields"), category.name) &&
                   !array_has_string(entry.if_contains("invalidFields"), category.name)) {
          initial = 1;
        }
      }
      counts[category.name] = initial;
    }
    entry["knownFieldCounts"] = std::move(counts);
  }
  json::object& counts = entry["knownFieldCounts"].get_object();
  for (const auto& category : kCategories) {
    // A count of 0 is still a known value and is counted; a missing one or one listed as invalid
    // is not.
    if (usage_count(category.usage_key) && !array_has_string(member(&usage, "invalidFields"), category.name)) {
      counts[category.name] = as_count(counts.if_contains(category.name)).value_or(0) + 1;
    }
  }

  add_count(entry, "input", usage_count("inputUncachedTokens"));
  add_count(entry, "inputTotal", usage_count("inputTotalTokens"));
  add_count(entry, "output", usage_count("outputTokens"));
  add_count(entry, "cacheRead", usage_count("cacheReadTokens"));
  add_count(entry, "cacheCreation", usage_count("cacheCreationTokens"));
  add_count(entry, "total", usage_count("totalTokens"));

  // Stays false once it was false. A record without a reasoning count still passes when its output
  // is exactly 0, since no output leaves no reasoning tokens to miss; a missing output count does
  // not pass.
  const json::value* reasoning_complete = entry.if_contains("reasoningComplete");
  const bool was_complete = reasoning_complete == nullptr || *reasoning_complete == true;
  entry["reasoningComplete"] =
      was_complete && (as_number(member(&usage, "reasoningTokens")).has_value() || usage_count("outputTokens") == 0u);

  // Starts from a copy of the stored list and only adds names not there yet, so the list is the
  // union over the records folded so far.
  json::array incomplete = as_array(entry.if_contains("incompleteFields")) ? entry.at("incompleteFields").get_array()
                                                                          : json::array{};
  if (const json::array* listed = as_array(member(&usage, "incompleteFields"))) {
    for (const auto& name : *listed) {
      if (name.is_string()) append_unique(incomplete, name.get_string());
    }
  }
  // A count the usage lacks is a gap even when the record did not list it as one.
  for (const auto& category : kCategories) {
    if (!usage_count(category.usage_key)) append_unique(incomplete, category.name);
  }
  json::array invalid = as_array(entry.if_contains("invalidFields")) ? entry.at("invalidFields").get_array()
                                                                    : json::array{};
  if (const json::array* listed = as_array(member(&usage, "invalidFields"))) {
    for (const auto& name : *listed) {
      if (name.is_string()) append_unique(invalid, name.get_string());
    }
  }

  // Unless the input total is stated to include cached tokens, it depends on the cache counts as
  // well. The merged list is consulted, so a cache gap from an earlier record matters here too.
  const json::value* includes_cache = member(&usage, "inputIncludesCache");
  const bool input_total_unusable =
      !usage_count("inputTotalTokens") ||
      (!(includes_cache && *includes_cache == true) &&
       (list_has(incomplete, "cacheRead") || list_has(incomplete, "cacheWrite")));
  if (input_total_unusable) {
    entry["inputTotalComplete"] = false;
  } else if (!entry.contains("inputTotalComplete")) {
    // Set to true only where no flag exists, so a stored false is never raised again.
    entry["inputTotalComplete"] = true;
  }
  entry["incompleteFields"] = std::move(incomplete);
  entry["invalidFields"] = std::move(invalid);

  // Unlike the sums above, these keys appear only once a record has carried the count, so an
  // absent key means never reported and not 0.
  for (auto [aggregate_key, usage_key] : {std::pair{"cacheCreation5m", "cacheCreation5mTokens"},
                                          std::pair{"cacheCreation1h", "cacheCreation1hTokens"},
                                          std::pair{"reasoning", "reasoningTokens"}}) {
    const auto added = usage_count(usage_key);
    const auto existing = as_count(entry.if_contains(aggregate_key));
    if (added || existing) entry[aggregate_key] = existing.value_or(0) + added.value_or(0);
  }
}

// Each call raises exactly one of "knownRequests" and "excludedRequests", so together they give
// the number of usages folded since the accumulator was created.
void count_known_usage_fields(json::value& acc, const json::value& usage) {
  if (!acc.is_object()) {
    acc = json::object{{"inputTokens", 0}, {"cacheReadTokens", 0}, {"knownRequests", 0}, {"excludedRequests", 0}};
  }
  json::object& totals = acc.get_object();
  const json::value* invalid = member(&usage, "invalidFields");
  const json::value* incomplete = member(&usage, "incompleteFields");
  const auto input_total = as_count(member(&usage, "inputTotalTokens"));
  const auto cache_read = as_count(member(&usage, "cacheReadTokens"));
  const json::value* includes_cache = member(&usage, "inputIncludesCache");
  // Both token sums must cover the same requests, or their ratio would mean nothing; hence a usage
  // goes in whole or not at all. "inputIncludesCache" waives only the gap in cache writes, as the
  // cache read count is required in either case. A total of 1000 with 800 read from cache is
  // added; a total of 500 with 800 read contradicts itself and is excluded.
  const bool known = !array_has_string(invalid, "input") && !array_has_string(invalid, "cacheRead") && input_total &&
                     ((includes_cache && *includes_cache == true) ||
                      (!array_has_string(incomplete, "cacheRead") && !array_has_string(incomplete, "cacheWrite"))) &&
                     cache_read && !array_has_string(incomplete, "cacheRead") && *input_total >= *cache_read;
  if (known) {
    add_count(totals, "inputTokens", input_total);
    add_count(totals, "cacheReadTokens", cache_read);
    add_count(totals, "knownRequests", 1);
  } else {
    add_count(totals, "excludedRequests", 1);
  }
}

}  // namespace qv::traces
