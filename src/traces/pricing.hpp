#pragma once

// Price rules and request pricing. Prices are US dollars per million tokens. The
// trace store keeps an ordered list of reference price rules: those of the price
// cache file that the metadata refresh writes, or, when it has none, the list
// built into the program. `price_usage` turns one normalised usage into dollars
// under the rule that matches the request's model, and answers nothing (never a
// partial amount) when anything the amount needs is missing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::traces {

using PriceRules = boost::json::array;

// "pricing-cache/parvex-pricing.json" inside the data folder.
std::filesystem::path price_cache_path(const std::filesystem::path& data_folder);

// The built-in list, decoded once; empty when it cannot be parsed.
const PriceRules& builtin_reference_prices();

// The cache file's usable rules (with their cache-write policy), or the built-in
// list when the file is missing, refused, damaged, of another version or yields none.
PriceRules load_reference_price_cache(const std::filesystem::path& data_folder);

// Whether a rule of the cache file may serve as a reference price.
bool find_exact_reference_rule(const boost::json::value& rule);

// A copy of the rule for the model, or null.
boost::json::value reference_rule_for_model(const PriceRules& rules, std::string_view model_id);

// tier[key] when a tier is selected and holds a number there, else rule[key] when a number.
std::optional<double> rule_price(const boost::json::object* tier, const boost::json::object& rule,
                                 std::string_view key);

// US dollars for `usage` (a normalised usage object) billed at `billing_ms`.
std::optional<double> price_usage(const PriceRules& rules, std::string_view model_id,
                                  const boost::json::value& usage, std::uint64_t billing_ms);

}  // namespace qv::traces
