#pragma once

// Requests of Chat Completions clients in Responses form, so that they can be
// served by upstreams of every protocol.

#include <expected>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace qv::protocol {

// The Responses request body, or one refusal text. The input is never changed;
// keys that mean the same in both protocols are kept as the client sent them.
std::expected<boost::json::value, std::string> chat_to_responses_request(const boost::json::value& body);

// The same conversion one message at a time, for readers of the history alone:
// appends the Responses items of one Chat message, or gives the refusal text the
// whole conversion gives for it.
std::optional<std::string> append_chat_message_items(boost::json::array& items, const boost::json::value& message);
// The refusal the whole conversion gives for what is not in the messages (the
// count of answers, the tools, the stream options), or for messages that are no list.
std::optional<std::string> chat_request_refusal_besides_messages(const boost::json::value& body);

}  // namespace qv::protocol
