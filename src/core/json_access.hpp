#pragma once

// Readers over dynamic JSON values from outside: a member that is missing or of
// another type reads as nothing (a null pointer, an empty optional or the empty
// text), so that each caller states once what nothing means to it.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::core {

// The member `key` of an object; nullptr when the value is null, no object, or lacks it.
const boost::json::value* member(const boost::json::value* value, std::string_view key);
const boost::json::value* member(const boost::json::value& value, std::string_view key);
// An object given as itself: without these, it would be copied whole into a value first.
const boost::json::value* member(const boost::json::object& object, std::string_view key);

// The member at `path` (object keys only), or nullptr.
const boost::json::value* at_path(const boost::json::value& root, std::initializer_list<std::string_view> path);

// The value, or a shared null, so that missing members read as null.
const boost::json::value& value_or_null(const boost::json::value* value);
const boost::json::value& member_or_null(const boost::json::value& value, std::string_view key);
const boost::json::value& member_or_null(const boost::json::object& object, std::string_view key);

const boost::json::object* as_object(const boost::json::value* value);
const boost::json::array* as_array(const boost::json::value* value);
std::optional<std::string_view> as_string(const boost::json::value* value);
// Any JSON number, as a double.
std::optional<double> as_number(const boost::json::value* value);
// A JSON integer that is not negative, whatever its stored kind.
std::optional<std::uint64_t> as_unsigned(const boost::json::value* value);
// A count: a JSON integer from 0 to 2^53 - 1, the integers every JSON reader
// keeps exact. Larger or negative ones read as nothing, not as 0.
inline constexpr std::uint64_t kCountLimit = 1ULL << 53;
std::optional<std::uint64_t> as_count(const boost::json::value* value);
// Only the boolean true is true.
bool is_true(const boost::json::value* value);

bool is_nonempty_array(const boost::json::value* value);
// True when `list` is an array holding the string `name` (other entries are skipped).
bool array_has_string(const boost::json::value* list, std::string_view name);

// The string at `key` when `value` is an object holding a string there; "" otherwise.
std::string json_str(const boost::json::value& value, std::string_view key);
std::string json_str(const boost::json::object& object, std::string_view key);

}  // namespace qv::core
