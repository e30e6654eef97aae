#pragma once

// The routing policy of one account kind (platform) and the routing file
// subscription-routing.json that holds one policy per platform.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::accounts {

inline constexpr std::string_view kRoutingFileName = "subscription-routing.json";

struct Policy {
  // "fixed", "exhaust", "balanced", "most-remaining" or "reset-soon"; any other
  // text read from the file is kept and orders like "exhaust".
  std::string strategy = "exhaust";
  std::string fixedAccountId;
  std::vector<std::string> excludedAccountIds;
  std::vector<std::string> accountOrder;

  bool operator==(const Policy&) const = default;
};

// Platform name to its policy; a platform without an entry uses Policy{}.
using PolicyMap = std::map<std::string, Policy, std::less<>>;

// The whole routing file: one object of platform name to policy. A later
// platform entry replaces an earlier one; inside an entry a key given twice, or
// a value of the wrong type, makes the file unreadable.
std::expected<PolicyMap, std::string> parse_routing_policies(std::string_view content);

// One policy: an object (missing keys take the defaults, other keys are
// ignored) or an array of at most four values in field order.
std::expected<Policy, std::string> read_policy(const boost::json::value& record);

// The four keys, always present.
boost::json::object policy_to_json(const Policy& policy);

}  // namespace qv::accounts
