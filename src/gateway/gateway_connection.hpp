#pragma once

#include <boost/json/object.hpp>

namespace qv::gateway {

// One saved model connection as the gateway reads it: the stored connection
// object (baseUrl, bearerToken, codexModel, codexApiFormat, subscriptionAccountId,
// ...) plus the two runtime flags that are never stored.
struct GatewayConnection {
  boost::json::object fields;
  bool official = false;
  bool oauth = false;
};

}  // namespace qv::gateway
