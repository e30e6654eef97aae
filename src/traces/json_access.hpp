#pragma once

// The trace records read their JSON with the program's one set of readers; these
// declarations let the trace code name them as its own. A count is a JSON
// integer from 0 to 2^53 - 1, a price is any JSON number, and a missing member
// reads as nothing rather than as 0.

#include <boost/json/value.hpp>

#include "core/json_access.hpp"

namespace qv::traces {

namespace json = boost::json;

using core::array_has_string;
using core::as_array;
using core::as_count;
using core::as_number;
using core::as_object;
using core::as_string;
using core::at_path;
using core::is_nonempty_array;
using core::is_true;
using core::kCountLimit;
using core::member;
using core::value_or_null;

// A JSON number for a double: null when it is not finite.
json::value number_or_null(double number);

}  // namespace qv::traces
