#pragma once

// Cursor's failures of a Run, from a non-2xx answer body or from the error of an
// end-of-stream frame, as the one error document a Chat Completions client gets.

#include <cstdint>

#include <boost/json/value.hpp>

namespace qv::protocol {

// {"_cursor_status": status, "error": {"message": "Cursor：" + message, "type": code}}.
// "_cursor_status" is the HTTP status for the client; the gateway takes it out
// before sending. `status` is the answer's own status, 200 for an end-of-stream
// error. Never fails: members of the wrong kind read as empty.
boost::json::value cursor_connect_error(std::uint16_t status, const boost::json::value& document);

}  // namespace qv::protocol
