#pragma once

// Small readers over dynamic JSON values as the trace records use them: a
// "count" is a JSON integer from 0 to 2^53 - 1, a price is any JSON number, and a
// missing member reads as nothing rather than as 0.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

namespace qv::traces {

namespace json = boost::json;

inline constexpr std::uint64_t kCountLimit = 1ULL << 53;

// The member at `path` (object keys only), or nullptr.
const json::value* at_path(const json::value& root, std::initializer_list<std::string_view> path);
const json::value* member(const json::value* value, std::string_view key);

std::optional<std::uint64_t> as_count(const json::value* value);
std::optional<double> as_number(const json::value* value);
const json::object* as_object(const json::value* value);
const json::array* as_array(const json::value* value);
std::optional<std::string_view> as_string(const json::value* value);

bool is_nonempty_array(const json::value* value);
// True when `list` is an array holding the string `name` (other entries are skipped).
bool array_has_string(const json::value* list, std::string_view name);

// A JSON number for a double: null when it is not finite.
json::value number_or_null(double number);

}  // namespace qv::traces
