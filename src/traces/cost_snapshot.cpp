/*
 * Turns a trace record's usage counts and a price rule into a cost snapshot: the full cost when
 * everything can be priced, a partial known cost when it cannot, and the reasons for the gap.
 * Building picks the rule first, then the billing time, then prices the whole usage, and falls
 * back to pricing it in parts. Refreshing an existing snapshot either reprices it from the rule
 * stored inside it, keeps it, or builds a new one. In each case the reasons are derived last, from
 * the finished snapshot fields.
 */
#include "traces/cost_snapshot.hpp"

#include <initializer_list>
#include <optional>

#include "traces/digests.hpp"
#include "traces/json_access.hpp"
#include "traces/reference_match.hpp"

namespace qv::traces {
namespace {

bool has_incomplete_field(const json::value& usage, std::string_view name) {
  return array_has_string(member(&usage, "incompleteFields"), name);
}

bool has_invalid_field(const json::value& usage, std::string_view name) {
  return array_has_string(member(&usage, "invalidFields"), name);
}

// A count is known when its name is in neither problem list and the value reads as a count. The
// lists and the usage object use different names for one part: "cacheWrite" in the lists is
// "cacheCreationTokens" in the usage, so both are passed.
bool usage_part_known(const json::value& usage, std::string_view name, std::string_view key) {
  return !has_incomplete_field(usage, name) && !has_invalid_field(usage, name) &&
         as_count(member(&usage, key)).has_value();
}

// Entries that are not strings are kept, so a malformed entry still counts against the input side.
// A missing or non-array list gives an empty array.
json::array without_output_and_total(const json::value* list) {
  json::array kept;
  if (const json::array* items = as_array(list)) {
    for (const auto& item : *items) {
      if (item.is_string() && (item.get_string() == "output" || item.get_string() == "total")) continue;
      kept.push_back(item);
    }
  }
  return kept;
}

// Holds references and a view, so the rules, model and usage must outlive it, and the rules must
// be final before it is built.
struct PricingInputs {
  const PriceRules& rules;
  std::string_view model;
  const json::value& usage;
  std::uint64_t billing_ms;
};

// Prices only the listed parts of the usage (all other counts zeroed).
std::optional<double> price_usage_parts(const PricingInputs& in, std::initializer_list<std::string_view> keys,
                                        std::optional<std::uint64_t> cache_write = std::nullopt) {
  json::object copy = in.usage.is_object() ? in.usage.get_object() : json::object{};
  for (auto key : {"inputUncachedTokens", "outputTokens", "cacheReadTokens", "cacheCreationTokens"}) copy[key] = 0;
  copy.erase("cacheCreation5mTokens");
  copy.erase("cacheCreation1hTokens");
  bool output_listed = false;
  for (auto key : keys) {
    if (const json::value* value = member(&in.usage, key)) {
      copy[key] = *value;
    } else {
      // A listed count the usage lacks is removed, so that it reads as absent and not as the known
      // zero set above.
      copy.erase(key);
    }
    output_listed = output_listed || key == "outputTokens";
  }
  // Pricing one lifetime of a cache write needs a total that agrees with it: for 30 five-minute
  // tokens out of 100 written, the total becomes 30 here.
  if (cache_write) copy["cacheCreationTokens"] = *cache_write;
  // With the output zeroed there is no reasoning share left open, so it is marked complete; with
  // the output listed, the usage's own flag stays.
  if (!output_listed) copy["reasoningComplete"] = true;
  if (output_listed) {
    if (const json::value* reasoning = member(&in.usage, "reasoningTokens")) {
      copy["reasoningTokens"] = *reasoning;
    } else {
      copy.erase("reasoningTokens");
    }
  } else {
    copy["reasoningTokens"] = 0;
  }
  // The problem lists describe the whole usage and would count against parts that are fine, so
  // they are emptied. The caller must have checked the listed parts beforehand.
  copy["incompleteFields"] = json::array{};
  copy["invalidFields"] = json::array{};
  return price_usage(in.rules, in.model, copy, in.billing_ms);
}

// The part of the cost that can be priced when the whole could not.
std::optional<double> known_cost(const PricingInputs& in) {
  const json::value& usage = in.usage;
  if (const json::array* invalid = as_array(member(&usage, "invalidFields"))) {
    for (const auto& entry : *invalid) {
      // An invalid entry outside these names, or one that is not a string, could affect any part,
      // so no partial cost is given at all.
      static constexpr std::string_view kKnown[] = {"input", "output", "cacheRead", "cacheWrite", "cacheWriteTtl", "total"};
      bool listed = false;
      for (auto name : kKnown) listed = listed || (entry.is_string() && entry.get_string() == name);
      if (!listed) return std::nullopt;
    }
  }

  // Input side first: everything but the output.
  json::object input_side = usage.is_object() ? usage.get_object() : json::object{};
  // Output is set to zero and its entries leave both lists, so a stream cut off in its output,
  // with incompleteFields ["output", "total"], can still have its whole input side priced in one
  // call.
  input_side["outputTokens"] = 0;
  input_side["reasoningTokens"] = 0;
  input_side["reasoningComplete"] = true;
  input_side["incompleteFields"] = without_output_and_total(member(&usage, "incompleteFields"));
  input_side["invalidFields"] = without_output_and_total(member(&usage, "invalidFields"));
  if (auto input_cost = price_usage(in.rules, in.model, input_side, in.billing_ms)) {
    double known = *input_cost;
    // The output is added only when its count is known; if it gets no price, the input cost stands
    // alone.
    if (usage_part_known(usage, "output", "outputTokens")) known += price_usage_parts(in, {"outputTokens"}).value_or(0);
    return known;
  }

  // Part by part.
  double sum = 0;
  // Kept apart from the sum so that parts priced at 0 give a known cost of 0, while no priced part
  // gives no cost.
  bool any = false;
  auto add = [&](std::optional<double> part) {
    if (part) {
      sum += *part;
      any = true;
    }
  };
  const json::value* includes_cache = member(&usage, "inputIncludesCache");
  // Only an explicit false means the reported input excludes cache tokens; a missing or
  // non-boolean value is taken as including them. The uncached count then depends on the cache
  // counts, so an incomplete cache read or write makes it unusable too.
  const bool includes_not_false = !(includes_cache && includes_cache->is_bool() && !includes_cache->get_bool());
  if (usage_part_known(usage, "input", "inputUncachedTokens") &&
      !(includes_not_false && (has_incomplete_field(usage, "cacheRead") || has_incomplete_field(usage, "cacheWrite")))) {
    add(price_usage_parts(in, {"inputUncachedTokens"}));
  }
  if (usage_part_known(usage, "output", "outputTokens")) add(price_usage_parts(in, {"outputTokens"}));
  if (usage_part_known(usage, "cacheRead", "cacheReadTokens")) add(price_usage_parts(in, {"cacheReadTokens"}));
  if (usage_part_known(usage, "cacheWrite", "cacheCreationTokens") && !has_invalid_field(usage, "cacheWriteTtl")) {
    auto whole = price_usage_parts(in, {"cacheCreationTokens", "cacheCreation5mTokens", "cacheCreation1hTokens"});
    if (whole) {
      add(whole);
    } else {
      const auto five = as_count(member(&usage, "cacheCreation5mTokens"));
      const auto hour = as_count(member(&usage, "cacheCreation1hTokens"));
      const auto total = as_count(member(&usage, "cacheCreationTokens")).value_or(0);
      // A split larger than its total contradicts itself and adds nothing. With a total of 100, 30
      // five-minute and 50 one-hour tokens, 30 and 50 are priced separately and the other 20 stay
      // out of the known cost.
      if (five.value_or(0) + hour.value_or(0) <= total) {
        if (five && *five != 0) add(price_usage_parts(in, {"cacheCreation5mTokens"}, *five));
        if (hour && *hour != 0) add(price_usage_parts(in, {"cacheCreation1hTokens"}, *hour));
      }
    }
  }
  if (!any) return std::nullopt;
  return sum;
}

// Uses the completion time only when the rule asks for it and the record has a readable one;
// otherwise the start time, or 0 when that is missing too.
std::uint64_t billing_time(const json::value& rule, const json::value& record) {
  if (as_string(member(&rule, "billingTime")) == "completedAt") {
    if (auto completed = as_string(member(&record, "completedAt"))) {
      // A completion before 1970 cannot be a billing time; the start time serves instead.
      if (auto ms = parse_rfc3339_ms(*completed); ms && *ms >= 0) return static_cast<std::uint64_t>(*ms);
    }
  }
  return as_count(member(&record, "startedAtMs")).value_or(0);
}

// The provider's price is used only in the one currency and unit handled here, and only for
// exactly this model. A null price fails the first comparison.
bool provider_price_applies(const json::value* price, std::string_view model) {
  return as_string(member(price, "source")) == "provider" && as_string(member(price, "currency")) == "USD" &&
         as_string(member(price, "unit")) == "per_million_tokens" && as_string(member(price, "modelId")) == model;
}

}  // namespace

// Reads fields of the snapshot, so those must be set before the call. A complete cost gives an
// empty list, and an incomplete one always gives at least one reason, the last being the general
// fallback.
json::array unpriced_reasons(const json::value& snapshot, const json::value& usage) {
  json::array reasons;
  if (is_true(member(&snapshot, "costComplete"))) return reasons;
  if (as_object(member(&snapshot, "priceRule")) == nullptr) reasons.emplace_back("missing_price");
  if (is_nonempty_array(member(&usage, "invalidFields"))) reasons.emplace_back("invalid_usage");
  if (!is_true(member(&snapshot, "tokenCostComplete")) &&
      (!as_count(member(&usage, "inputUncachedTokens")) || !as_count(member(&usage, "outputTokens")) ||
       is_nonempty_array(member(&usage, "incompleteFields")))) {
    reasons.emplace_back("incomplete_usage");
  }
  if (is_true(member(&snapshot, "storageUnpriced"))) reasons.emplace_back("missing_storage_duration");
  if (reasons.empty()) reasons.emplace_back("incomplete_pricing");
  return reasons;
}

json::object build_cost_snapshot(const PriceRules& reference_rules, const json::value& record) {
  const std::string model(as_string(at_path(record, {"request", "model"})).value_or(""));

  PriceRules rules;
  // A record with a frozen price is priced by that alone, whatever the current reference rules
  // say; a frozen price that is absent becomes a null rule.
  if (const json::value* version = member(&record, "referencePriceVersion"); version && as_count(version) == 1u) {
    const json::value* frozen = member(&record, "referencePrice");
    rules.push_back(frozen ? *frozen : json::value(nullptr));
  } else {
    rules = reference_rules;
  }
  if (match_reference_records(rules, model) == nullptr) {
    const json::value* provider_price = member(&record, "providerPrice");
    if (provider_price_applies(provider_price, model)) rules = PriceRules{*provider_price};
  }

  const json::object* matched = match_reference_records(rules, model);
  // Copied because `matched` points into `rules`, which may be replaced below. The copy also keeps
  // the storage price that is removed for pricing.
  json::value rule = matched ? json::value(*matched) : json::value(nullptr);
  const std::uint64_t billing_ms = billing_time(rule, record);

  bool storage_unpriced = false;
  if (as_string(member(&rule, "cacheStorageScope")) == "explicit") {
    json::object without_storage = rule.get_object();
    without_storage.erase("cacheStoragePerHour");
    rules = PriceRules{without_storage};
    const json::value* upstream_body = at_path(record, {"upstream", "requestBody"});
    // The body sent upstream decides whether caching was enabled; the client's body is consulted
    // only when the upstream one is not an object.
    const json::value* body = as_object(upstream_body) ? upstream_body : at_path(record, {"request", "body"});
    storage_unpriced = as_string(at_path(body ? *body : json::value(), {"caching", "type"})) == "enabled";
  }

  const json::value& usage = value_or_null(member(&record, "usage"));
  const PricingInputs inputs{rules, model, usage, billing_ms};

  const auto cost = price_usage(rules, model, usage, billing_ms);
  const bool token_cost_complete = cost.has_value();
  const std::optional<double> known = token_cost_complete ? cost : known_cost(inputs);
  const bool cost_complete = token_cost_complete && !storage_unpriced;

  json::object snapshot;
  snapshot["version"] = 1;
  const json::value* started = member(&record, "startedAtMs");
  snapshot["atMs"] = started ? *started : json::value(nullptr);
  snapshot["billingAtMs"] = billing_ms;
  snapshot["modelId"] = model;
  // Nothing reads the matched rule's copy after this.
  snapshot["priceRule"] = std::move(rule);
  const json::value* tokens = at_path(record, {"usage", "totalTokens"});
  snapshot["tokens"] = tokens ? *tokens : json::value(nullptr);
  // The full cost is null unless tokens and storage are both covered. If tokens cost 0.5 but
  // storage is unpriced, this is null and knownCostUsd is 0.5.
  snapshot["costUsd"] = cost_complete ? number_or_null(*cost) : json::value(nullptr);
  snapshot["knownCostUsd"] = known ? number_or_null(*known) : json::value(nullptr);
  snapshot["costComplete"] = cost_complete;
  snapshot["tokenCostComplete"] = token_cost_complete;
  snapshot["storageUnpriced"] = storage_unpriced;
  snapshot["unpricedReasons"] = unpriced_reasons(snapshot, usage);
  return snapshot;
}

// Picks version 1 snapshots whose stored rule has a cache write policy that must be replaced.
// Refreshing sets the policy to "input", which neither test accepts, so a corrected rule is not
// corrected again.
bool needs_price_correction(const json::value& snapshot) {
  if (as_count(member(&snapshot, "version")) != 1u) return false;
  const json::value* rule = member(&snapshot, "priceRule");
  const auto provider = as_string(member(rule, "providerId"));
  const auto source = as_string(member(rule, "source"));
  const auto policy = as_string(member(rule, "cacheWritePolicy"));
  if (provider == "volcengine" && as_string(member(rule, "modelId")) == "deepseek-v4-1-flash-260910" &&
      source == "official" && policy == "storage") {
    return true;
  }
  return (provider == "volcengine" || provider == "bytedance-seed") && source == "parvex" &&
         is_true(member(rule, "referenceOnly")) && !as_number(member(rule, "cacheWrite")) && policy != "input";
}

// Copies just the fields that building a snapshot reads, so the frozen price can be replaced
// without copying the request and response bodies.
json::object pricing_view(const json::value& record) {
  json::object view;
  json::object request;
  const json::value* model = at_path(record, {"request", "model"});
  request["model"] = model ? *model : json::value(nullptr);
  const json::value* caching = at_path(record, {"request", "body", "caching"});
  request["body"] = json::object{{"caching", caching ? *caching : json::value(nullptr)}};
  view["request"] = std::move(request);
  const json::value* upstream_body = at_path(record, {"upstream", "requestBody"});
  if (as_object(upstream_body)) {
    const json::value* upstream_caching = member(upstream_body, "caching");
    view["upstream"] = json::object{
        {"requestBody", json::object{{"caching", upstream_caching ? *upstream_caching : json::value(nullptr)}}}};
  } else {
    // Null keeps the fallback to the client's body working; an empty object here would count as an
    // upstream body without caching.
    view["upstream"] = json::object{{"requestBody", nullptr}};
  }
  for (auto key : {"usage", "providerPrice", "referencePrice", "referencePriceVersion", "startedAtMs", "completedAt"}) {
    if (const json::value* value = member(&record, key)) view[key] = *value;
  }
  return view;
}

json::object refresh_cost_snapshot(const PriceRules& reference_rules, const json::value& record) {
  const json::value& snapshot = value_or_null(member(&record, "costSnapshot"));
  const json::value* usage = member(&record, "usage");

  json::object result;
  if (needs_price_correction(snapshot)) {
    json::object rule = as_object(member(&snapshot, "priceRule")) ? snapshot.at("priceRule").get_object() : json::object{};
    rule["cacheWritePolicy"] = "input";
    rule["cacheWritePolicySource"] = "official";
    rule["cacheStorageScope"] = "explicit";
    json::object view = pricing_view(record);
    // The corrected rule goes in as the frozen price with version 1, which makes the build use it
    // in place of the rules passed or any price the record had.
    view["referencePrice"] = rule;
    view["referencePriceVersion"] = 1;
    result = build_cost_snapshot(PriceRules{rule}, view);
  } else if (as_count(member(&snapshot, "version")) == 1u && member(&snapshot, "costComplete") &&
             *member(&snapshot, "costComplete") == false && as_object(member(&snapshot, "priceRule")) &&
             (is_nonempty_array(member(usage, "optionalDefaults")) || is_nonempty_array(member(usage, "derivedFields")))) {
    // An incomplete cost is worth pricing again once the usage has defaulted or derived fields.
    // The snapshot's own rule is reused, so later changes to the reference prices do not alter it.
    json::object view = pricing_view(record);
    view["referencePrice"] = snapshot.at("priceRule");
    view["referencePriceVersion"] = 1;
    result = build_cost_snapshot(PriceRules{}, view);
  } else if (as_count(member(&snapshot, "version")) == 1u) {
    result = snapshot.get_object();
  } else {
    result = build_cost_snapshot(reference_rules, record);
  }
  // Done for kept snapshots as well, so their reasons follow the record's present usage and the
  // model its present request.
  result["unpricedReasons"] = unpriced_reasons(result, value_or_null(usage));
  result["modelId"] = value_or_null(at_path(record, {"request", "model"}));
  return result;
}

}  // namespace qv::traces
