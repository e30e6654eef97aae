#pragma once

// Responses request bodies for Anthropic Messages upstreams.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "protocol/responses_to_chat_request.hpp"

namespace qv::protocol {

// The output-token limit used when the request names none and no catalog limit applies.
inline constexpr std::uint64_t kDefaultMessagesMaxTokens = 8192;

// The Messages request body and its tool mapping, or one refusal text. The input
// is never changed. `catalog_limit` is the model's catalog output limit, given
// only when the catalog took it from a source trusted for it; it applies when the
// request sets no limit of its own and it lies below the default.
std::expected<ConvertedRequest, std::string> responses_to_messages_request(const boost::json::value& body,
                                                                           std::optional<std::uint64_t> catalog_limit);

}  // namespace qv::protocol
