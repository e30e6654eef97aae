#pragma once

// The conversation a model request belongs to, as its client names it. Clients
// say it in different places (a turn-metadata header, a plain session header,
// body metadata, a cache key shaped like a UUID); the first that holds a value
// wins. Traces, the continuation store and tool waits are all keyed by it.

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "gateway/http_message.hpp"

namespace qv::gateway {

// `responses_client` is false for Anthropic Messages requests, whose clients
// name their session differently.
std::optional<std::string> request_session_key(const HeaderList& headers, const boost::json::value& body,
                                               bool responses_client);

}  // namespace qv::gateway
