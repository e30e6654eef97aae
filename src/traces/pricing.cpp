/*
 * Turns token counts into dollars. load_reference_price_cache chooses the rule list,
 * match_reference_records picks one rule from it, and price_usage works through that rule: tier,
 * peak multiplier, price per category, then the sum. The helpers answer with an empty optional or
 * false when a needed price or count is missing, and price_usage passes that on as no price at
 * all. The state kept between calls is constant: the built-in list and an empty tier.
 */
#include "traces/pricing.hpp"

#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "core/embedded_text.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "platform/text.hpp"
#include "resources/reference_prices.hpp"
#include "traces/cache_write_policy.hpp"
#include "traces/digests.hpp"
#include "traces/json_access.hpp"
#include "traces/reference_match.hpp"

namespace qv::traces {
namespace {

constexpr std::uint64_t kMsPerHour = 3'600'000;
// Offsets beyond this many hours cannot be meant; such a rule does not price.
constexpr std::int64_t kMaxCalendarOffsetHours = 1'000'000;

// Zero passes, so a free model can have a rule, while NaN and infinity are refused.
bool finite_non_negative(const json::value* value) {
  auto number = as_number(value);
  return number && std::isfinite(*number) && *number >= 0;
}

// The multiplier of the rule's peak and off-peak windows at `billing_ms`; nothing
// when the billing time cannot be placed on the calendar.
std::optional<double> peak_multiplier(const json::object& rule, std::uint64_t billing_ms) {
  if (billing_ms > kLastCalendarMs) return std::nullopt;
  const json::value* peak = rule.if_contains("peak");
  const json::value* windows = member(peak, "peakWindowsUtc");
  // Without windows the rule has one price around the clock, so its off-peak multiplier, days and
  // date ranges are not looked at.
  if (!is_nonempty_array(windows)) return 1.0;

  const double off_peak = as_number(member(peak, "offPeakMultiplier")).value_or(1.0);
  const auto ms = static_cast<std::int64_t>(billing_ms);
  // Whole hours since the epoch modulo 24 give the UTC hour: 183,600,000 ms is 51 hours, so hour
  // 3.
  const std::uint64_t hour = billing_ms / kMsPerHour % 24;

  bool off_peak_day = false;
  if (const json::array* days = as_array(member(peak, "peakDaysUtc"))) {
    const auto weekday = static_cast<std::uint64_t>(utc_weekday(ms));
    // Once a day list exists, a day is off-peak unless it is listed, so an empty list makes the
    // whole week off-peak. Without a list the windows apply on every day.
    off_peak_day = true;
    for (const auto& day : *days) {
      if (as_count(&day) == weekday) off_peak_day = false;
    }
  }

  std::int64_t offset_hours = 0;
  // The offset moves only the date compared with the off-peak ranges; the weekday and the hour
  // stay in UTC. With an offset of 8, 20:00 UTC on 31 January counts as 1 February. A value that
  // is not an integer leaves the offset at 0.
  if (const json::value* offset = member(peak, "calendarUtcOffsetHours"); offset && offset->is_int64()) {
    offset_hours = offset->get_int64();
  } else if (offset && offset->is_uint64()) {
    // Boost.JSON parses an integer as uint64 when it is too large for int64, so this value exceeds
    // the bound below in any case.
    return std::nullopt;  // beyond any calendar
  }
  // The bound keeps the multiplication below from overflowing: a million hours is 3.6e12 ms, far
  // inside the int64 range.
  if (offset_hours > kMaxCalendarOffsetHours || offset_hours < -kMaxCalendarOffsetHours) return std::nullopt;
  auto local_date = format_utc_date(ms + offset_hours * static_cast<std::int64_t>(kMsPerHour));
  if (!local_date) return std::nullopt;

  bool in_date_range = false;
  if (const json::array* ranges = as_array(member(peak, "offPeakDateRanges"))) {
    for (const auto& range : *ranges) {
      const json::array* pair = as_array(&range);
      if (pair == nullptr || pair->size() < 2) continue;
      auto start = as_string(&(*pair)[0]);
      auto end = as_string(&(*pair)[1]);
      if (!start || !end) continue;
      // Both ends belong to the range. The comparison is by text, so the rule's dates have to be
      // written in the same form as local_date to sort correctly.
      if (*start <= *local_date && *local_date <= *end) in_date_range = true;
    }
  }
  // Off-peak days and dates take precedence over the windows, so this return has to come before
  // the window loop.
  if (off_peak_day || in_date_range) return off_peak;

  for (const auto& window : windows->get_array()) {
    const json::array* bounds = as_array(&window);
    auto start = bounds && !bounds->empty() ? as_count(&(*bounds)[0]) : std::nullopt;
    auto end = bounds && bounds->size() > 1 ? as_count(&(*bounds)[1]) : std::nullopt;
    // The end hour is exclusive: [8, 12] covers hours 8 to 11. A missing start means from midnight
    // and a missing end means until 24, so an entry that is not an array covers the whole day. A
    // peak period across midnight takes two entries, such as [22, 24] and [0, 2]. Peak hours
    // return 1.0 because the rule's prices are the peak prices.
    if ((!start || *start <= hour) && hour < end.value_or(24)) return 1.0;
  }
  return off_peak;
}

// Two missing prices count as equal.
bool same_price(std::optional<double> a, std::optional<double> b) {
  return (a && b && *a == *b) || (!a && !b);
}

std::optional<std::uint64_t> usage_count(const json::value& usage, std::string_view key) {
  return as_count(member(&usage, key));
}

// The tier that the whole input falls in, null when none does or the rule has no
// tiers; nothing when the rule has tiers and the usage no whole input.
std::optional<const json::object*> tier_by_whole_input(const json::object& rule, const json::value& usage) {
  // Stands in for a matching entry that is not an object. It holds no prices, so rule_price falls
  // back to the rule for each key, and being static it outlives the returned pointer.
  static const json::object kEmptyTier;
  const json::object* tier = nullptr;
  const json::array* tiers = as_array(rule.if_contains("tiers"));
  const auto input_total_count = usage_count(usage, "inputTotalTokens");
  if (tiers != nullptr && !tiers->empty() && !input_total_count) return std::nullopt;
  if (tiers != nullptr) {
    const std::uint64_t input_total = input_total_count.value_or(0);
    // Walks from the last tier back and takes the first whose lower bound is reached, which relies
    // on the tiers being listed in ascending order. With bounds 0 and 200000, an input of 250000
    // takes the second tier and 100000 the first. The chosen tier then prices the whole request,
    // not just the tokens above its bound. A tier without a readable bound matches any input.
    for (auto it = tiers->rbegin(); it != tiers->rend(); ++it) {
      auto from = as_count(member(&*it, "fromInputTokens"));
      if (!from || *from <= input_total) {
        tier = it->is_object() ? &it->get_object() : &kEmptyTier;
        break;
      }
    }
  }
  return tier;
}

// What a cache write costs: the rule's own price, else what its cache-write policy
// or its provider implies; nothing when unknown.
std::optional<double> cache_write_price(const json::object* tier, const json::object& rule,
                                        std::optional<double> input_price) {
  const auto policy = as_string(rule.if_contains("cacheWritePolicy"));
  std::optional<double> cache_write = rule_price(tier, rule, "cacheWrite");
  // An explicit price, from the tier or the rule, beats the policy, and the policy beats the
  // provider. The result stays empty when the input price it would copy is missing.
  if (!cache_write) {
    if (policy == "free") {
      cache_write = 0.0;
    } else if (policy == "input") {
      cache_write = input_price;
    } else if (auto provider = as_string(rule.if_contains("providerId")); provider == "deepseek" || provider == "xai") {
      cache_write = input_price;
    }
  }
  return cache_write;
}

// Categories the usage could not fill are tolerated only where they cannot change
// the amount.
bool unfilled_categories_tolerated(const json::value& usage, const json::object* tier, const json::object& rule,
                                   std::optional<double> cache_write, std::optional<double> input_price) {
  const auto policy = as_string(rule.if_contains("cacheWritePolicy"));
  const json::array* tiers = as_array(rule.if_contains("tiers"));
  // When the input count includes cache tokens, those not reported separately are still in the
  // uncached input and are charged at the input price. If the cache price is the same, the missing
  // split does not alter the sum: 1000 tokens at 3 dollars per million cost 0.003 either way.
  const bool includes_cache = member(&usage, "inputIncludesCache") && *member(&usage, "inputIncludesCache") == true;
  if (const json::array* incomplete = as_array(member(&usage, "incompleteFields"))) {
    for (const auto& entry : *incomplete) {
      if (!entry.is_string()) continue;
      const std::string_view name = entry.get_string();
      // The total is not used in the price, so a gap there does no harm.
      if (name == "total") continue;
      if (name == "cacheWrite" && includes_cache &&
          ((policy == "free" && as_string(rule.if_contains("cacheWritePolicySource")) == "official" && tiers &&
            !tiers->empty()) ||
           same_price(cache_write, input_price))) {
        continue;
      }
      if (name == "cacheRead" && includes_cache && same_price(rule_price(tier, rule, "cacheRead"), input_price)) {
        continue;
      }
      // One gap that is not excused above is enough to refuse a price for the whole usage.
      return false;
    }
  }
  return true;
}

// The output price, a tier's short-output price when the output is short enough.
std::optional<double> output_price_for(const json::object* tier, const json::object& rule, std::uint64_t output) {
  std::optional<double> output_price;
  if (tier != nullptr) {
    const json::value* short_output = tier->if_contains("shortOutput");
    const std::uint64_t at_most = as_count(member(short_output, "atMostTokens")).value_or(0);
    // The limit is inclusive: with atMostTokens 200, an output of 200 gets the short price and 201
    // the ordinary one. A missing limit reads as 0, and a missing short price falls through to the
    // ordinary price.
    if (output <= at_most) output_price = as_number(member(short_output, "output"));
  }
  if (!output_price) output_price = rule_price(tier, rule, "output");
  return output_price;
}

// A reasoning surcharge needs the reasoning part of the output.
bool reasoning_part_known(const json::value& usage, std::uint64_t output, std::optional<std::uint64_t> reasoning,
                          double output_price, double reasoning_price) {
  // With no output, or with equal prices, the split does not matter and an unknown reasoning count
  // is accepted. Otherwise the count has to be present, not marked incomplete, and no larger than
  // the output that contains it.
  if (output != 0 && reasoning_price != output_price) {
    const json::value* complete = member(&usage, "reasoningComplete");
    if (!reasoning || (complete && *complete == false) || *reasoning > output) return false;
  }
  return true;
}

// Adds what the cache reads cost; false when they have no price.
bool add_cache_reads(double& sum, const json::value& usage, const json::object* tier, const json::object& rule) {
  // A missing or zero count adds nothing and needs no price, so a rule without a cacheRead price
  // can still price such a request.
  if (auto read = usage_count(usage, "cacheReadTokens"); read && *read != 0) {
    auto read_price = rule_price(tier, rule, "cacheRead");
    if (!read_price) return false;
    sum += static_cast<double>(*read) * *read_price;
  }
  return true;
}

// Adds what the cache writes cost, each part at the price of its lifetime; false
// when a part has no price or the parts do not add up.
bool add_cache_writes(double& sum, const json::value& usage, const json::object* tier, const json::object& rule,
                      std::optional<double> cache_write, std::optional<double> input_price) {
  if (auto written = usage_count(usage, "cacheCreationTokens"); written && *written != 0) {
    // A storage price per hour needs a duration, and the token counts carry none.
    if (as_number(rule.if_contains("cacheStoragePerHour"))) return false;
    const bool anthropic = as_string(rule.if_contains("protocol")) == "anthropic";
    const auto five_minutes = usage_count(usage, "cacheCreation5mTokens");
    const auto one_hour_count = usage_count(usage, "cacheCreation1hTokens");
    // Under this protocol the two lifetimes have different prices, so at least one count is
    // required and together they must equal the total. Other protocols may leave out the split,
    // and the tokens not reported as one-hour writes then take the ordinary write price.
    if (anthropic && !five_minutes && !one_hour_count) return false;
    const std::uint64_t one_hour = one_hour_count.value_or(0);
    if (one_hour > *written) return false;
    if (anthropic && five_minutes.value_or(0) + one_hour != *written) return false;
    if (const std::uint64_t short_part = *written - one_hour; short_part != 0) {
      // The check sits inside this branch so that a request with only one-hour writes does not
      // need the ordinary write price. When a later step returns false, sum may already contain
      // this part, so the caller has to discard it.
      if (!cache_write) return false;
      sum += static_cast<double>(short_part) * *cache_write;
    }
    if (one_hour != 0) {
      std::optional<double> long_price = rule_price(tier, rule, "cacheWrite1h");
      // For this protocol a missing one-hour price is taken as twice the input price. With input
      // at 3 and cacheWrite at 3.75, 600 five-minute and 400 one-hour tokens add 2250 + 2400 =
      // 4650, before the division by a million.
      if (!long_price && anthropic && input_price) long_price = 2 * *input_price;
      if (!long_price) return false;
      sum += static_cast<double>(one_hour) * *long_price;
    }
  }
  return true;
}

}  // namespace

std::filesystem::path price_cache_path(const std::filesystem::path& data_folder) {
  return data_folder / "pricing-cache" / "parvex-pricing.json";
}

const PriceRules& builtin_reference_prices() {
  // The static is initialised once, even with concurrent first callers. A failed parse is kept as
  // well: the list then stays empty until the program ends.
  static const PriceRules rules = [] {
    const auto& text = core::embedded_text(resources::reference_prices);
    if (!text) return PriceRules{};
    auto parsed = core::parse_json(*text);
    if (!parsed || !parsed->is_array()) return PriceRules{};
    return std::move(parsed->get_array());
  }();
  return rules;
}

bool find_exact_reference_rule(const json::value& rule) {
  const json::object* object = as_object(&rule);
  if (object == nullptr) return false;
  const json::array* tokens = as_array(object->if_contains("tokens"));
  // The single string token ties the rule to one model name, and referenceOnly has to be the JSON
  // value true. contains comes before at because at throws on a missing key. Only the input and
  // output prices are checked here.
  return as_string(object->if_contains("match")) == "exact" && as_string(object->if_contains("source")) == "parvex" &&
         object->contains("referenceOnly") && object->at("referenceOnly") == true && tokens != nullptr &&
         tokens->size() == 1 && tokens->front().is_string() && finite_non_negative(object->if_contains("input")) &&
         finite_non_negative(object->if_contains("output"));
}

PriceRules load_reference_price_cache(const std::filesystem::path& data_folder) {
  auto read = core::read_regular_file(price_cache_path(data_folder), core::kCap32MiB);
  // The result has two layers: the read may fail, or it may succeed without content. Both lead to
  // the built-in list.
  if (read && *read) {
    auto parsed = core::parse_json(**read);
    const json::value* version = parsed ? member(&*parsed, "version") : nullptr;
    if (parsed && as_count(version) == 2u) {
      if (const json::array* listed = as_array(member(&*parsed, "rules"))) {
        PriceRules rules = price_rules_with_cache_policy(*listed);
        // The cached list replaces the built-in one as a whole; the two are not merged, so a model
        // absent from the cache is not looked up in the built-in rules.
        if (!rules.empty()) return rules;
      }
    }
  }
  return builtin_reference_prices();
}

json::value reference_rule_for_model(const PriceRules& rules, std::string_view model_id) {
  const json::object* rule = match_reference_records(rules, model_id);
  if (rule == nullptr) return nullptr;
  return *rule;
}

std::optional<double> rule_price(const json::object* tier, const json::object& rule, std::string_view key) {
  // The fallback works per key, so a tier needs to list only the prices that differ from the rule.
  // A tier price of 0 is a number and is used.
  if (tier != nullptr) {
    if (auto price = as_number(tier->if_contains(key))) return price;
  }
  return as_number(rule.if_contains(key));
}

std::optional<double> price_usage(const PriceRules& rules, std::string_view model_id, const json::value& usage,
                                  std::uint64_t billing_ms) {
  // Every price needs these two counts, and a usage that does not contradict itself.
  const auto input_uncached = usage_count(usage, "inputUncachedTokens");
  const auto output = usage_count(usage, "outputTokens");
  if (!input_uncached || !output || is_nonempty_array(member(&usage, "invalidFields"))) return std::nullopt;

  const json::object* rule_ptr = match_reference_records(rules, model_id);
  if (rule_ptr == nullptr) return std::nullopt;
  const json::object& rule = *rule_ptr;
  const auto tier_found = tier_by_whole_input(rule, usage);
  if (!tier_found) return std::nullopt;
  const json::object* tier = *tier_found;
  const auto multiplier = peak_multiplier(rule, billing_ms);
  if (!multiplier) return std::nullopt;

  const auto input_price = rule_price(tier, rule, "input");
  // Computed before the tolerance check, which compares this price with the input price.
  const std::optional<double> cache_write = cache_write_price(tier, rule, input_price);
  if (!unfilled_categories_tolerated(usage, tier, rule, cache_write, input_price)) return std::nullopt;
  const std::optional<double> output_price = output_price_for(tier, rule, *output);
  if (!output_price) return std::nullopt;
  // Without a price of its own, reasoning costs the same as other output, and the reasoning term
  // in the sum becomes zero.
  const double reasoning_price = rule_price(tier, rule, "reasoning").value_or(*output_price);
  const auto reasoning = usage_count(usage, "reasoningTokens");
  if (!reasoning_part_known(usage, *output, reasoning, *output_price, reasoning_price)) return std::nullopt;

  if (!input_price) return std::nullopt;
  // Reasoning tokens are already part of the output count, so only the price difference is added
  // for them. For 500 output tokens at 10 with 200 reasoning tokens at 12, 5000 + 200 * 2 = 5400,
  // the same as 300 * 10 + 200 * 12.
  double sum = static_cast<double>(*input_uncached) * *input_price + static_cast<double>(*output) * *output_price +
               static_cast<double>(reasoning.value_or(0)) * (reasoning_price - *output_price);
  if (!add_cache_reads(sum, usage, tier, rule)) return std::nullopt;
  if (!add_cache_writes(sum, usage, tier, rule, cache_write, input_price)) return std::nullopt;
  // The multiplier applies to the cache parts too. Prices are per million tokens, so a sum of
  // 11100 at a multiplier of 0.5 gives 0.00555 dollars.
  return *multiplier * sum / 1'000'000.0;
}

}  // namespace qv::traces
