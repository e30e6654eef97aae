#pragma once

// Cache-write policies of providers whose price lists omit a cache-write price:
// a built-in table that tells the pricing how to charge tokens written to a
// prompt cache when a registry price rule has no price for them. The trace store
// applies it to the rules it loads; the model catalog reads the same table.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <re2/re2.h>

namespace qv::traces {

struct CacheWritePolicyRow {
  std::string provider_id;
  std::unique_ptr<re2::RE2> model_pattern;  // null: every model of the provider
  boost::json::value policy;
  std::optional<std::string> storage_scope;
};

// The table's rows in order, parsed and compiled once.
const std::vector<CacheWritePolicyRow>& cache_write_policy_rows();

// The policy of the first row for exactly this provider whose pattern is empty or
// found in the lower-cased model id; nothing when no row applies.
std::optional<boost::json::value> embedded_cache_write_policy(std::string_view provider_id, std::string_view model_id);

// A registry rule ("source" "parvex") without its own cache-write price gets the
// table's policy; one with a price, or whose provider has no row, keeps no policy
// fields. Any other rule is returned as it is.
boost::json::value apply_cache_write_policy(boost::json::value rule);

// Copies of the rules that may serve as reference prices, each with its policy.
boost::json::array price_rules_with_cache_policy(const boost::json::array& rules);

}  // namespace qv::traces
