#pragma once

// Whether a whole upstream answer may be acted on: a cut-off answer or a tool call
// with broken arguments would make a coding client run a half-formed command.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include "protocol/protocol.hpp"

namespace qv::protocol {

// Nothing for an acceptable answer, else the refusal text. `protocol` is
// "chat-completions", "anthropic-messages" or (any other name) Responses.
std::optional<std::string> classify_upstream_result(const boost::json::value& answer, Protocol protocol);

// The refusal test plus a normal stop reason (Responses: completed with output).
bool is_answer_complete(Protocol protocol, const boost::json::value& answer);

// Whether the last byte of a chunk that is not white space is "}": the cheap
// sign that a JSON answer arriving in chunks may be complete, so that it is
// parsed only then.
bool ends_with_closing_brace(std::string_view chunk);

}  // namespace qv::protocol
