#pragma once

// What the metadata refresh makes of the registry's costs: price fields in the
// trace store's units, the registry entries that may price a model, and the
// topics a metadata request may name.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::catalog {

// The price fields (US dollars per million tokens) of a registry cost object;
// nothing unless both "input" and "output" are usable.
std::optional<boost::json::object> registry_cost_fields(const boost::json::value& cost);

// One model of one registry provider.
struct RegistryEntry {
  std::string provider_key;
  std::string model_key;
  boost::json::value record;
};

struct PricedCandidate {
  std::size_t position = 0;
  std::uint64_t priority = 0;
  std::string model_key;
  bool other_provider = false;  // the provider is not the model's own vendor
};

// In list order, the entries whose provider may price the model (priority at
// most 98) and whose cost gives price fields.
std::vector<PricedCandidate> priced_registry_candidates(const std::vector<std::size_t>& positions,
                                                        const std::vector<RegistryEntry>& entries,
                                                        std::string_view model_id);

// The elements that are one of the topics "models", "capabilities", "pricing".
std::vector<std::string> metadata_topics(const boost::json::value& topics);

// Price tiers in ascending "fromInputTokens".
bool tier_before(const boost::json::value& a, const boost::json::value& b);

// (record, flag, key) triples ordered by record, then flag (false first), then key,
// so that equal triples sort next to each other.
struct RecordFlagKey {
  std::size_t record = 0;
  bool flag = false;
  std::string key;
  auto operator<=>(const RecordFlagKey&) const = default;
};

}  // namespace qv::catalog
