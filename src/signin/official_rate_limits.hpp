#pragma once

// An official account's rate limits as the official client reports them
// ("account/rateLimits/read"), turned into the account row with its quota
// details, the remaining-quota summary the routing uses, and the cards of the
// account's reset credits. Missing or mistyped members become null, an empty
// list or an absent summary: the conversion never fails.

#include <cstdint>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::signin {

inline constexpr std::string_view kDefaultResetCreditTitle = "额度重置卡";

boost::json::object read_official_rate_limits(std::string_view account_id, const boost::json::value& auth,
                                              const boost::json::value& answer, std::uint64_t now);
boost::json::object read_official_rate_limits(std::string_view account_id, const boost::json::value& auth,
                                              const boost::json::value& answer);

}  // namespace qv::signin
