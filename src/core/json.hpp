#pragma once

// The one way outside JSON comes in and the one way the program writes JSON.
// Written text is exact: keys in ascending byte order at every level, numbers as
// the shortest text that reads back the same, only the escapes JSON requires.
// Digests computed over written JSON depend on that.

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::core {

struct JsonLimits {
  std::size_t max_depth = 128;
  bool reject_duplicate_keys = false;
};

// Strict RFC 8259 parse: no comments, no trailing commas, valid UTF-8 only.
std::expected<boost::json::value, std::string> parse_json(std::string_view text, JsonLimits limits = {});

// What a JSON text holds at its top, read without building it: for a large event
// of a stream whose kind decides whether anything reads it further.
struct JsonOutline {
  std::string type;               // the top object's "type", when that is a text
  bool type_repeated = false;     // "type" named more than once
  std::vector<std::string> keys;  // the top object's member names, in order
  bool has_key(std::string_view key) const;
};

// The outline of a text parse_json would read (with default limits); nothing for
// any other text. Texts below the top are checked, never copied.
std::optional<JsonOutline> outline_json(std::string_view text);
// Texts from this size on are worth outlining before they are parsed: below it the
// outline costs about what the tree it may spare does.
inline constexpr std::size_t kOutlineWorthFrom = 64 * 1024;

enum class JsonStyle { compact, pretty };

// Pretty means two-space indentation, ": " after keys, "[]" and "{}" when empty,
// and no final line break.
std::string write_json(const boost::json::value& value, JsonStyle style = JsonStyle::compact);
void append_json(std::string& out, const boost::json::value& value, JsonStyle style = JsonStyle::compact);
// An object or array given as itself: without these, it would be copied whole into a value first.
std::string write_json(const boost::json::object& object, JsonStyle style = JsonStyle::compact);
std::string write_json(const boost::json::array& array, JsonStyle style = JsonStyle::compact);
void append_json(std::string& out, const boost::json::object& object, JsonStyle style = JsonStyle::compact);
void append_json(std::string& out, const boost::json::array& array, JsonStyle style = JsonStyle::compact);
// The same text with every object's members in the order they were inserted: only
// for a record whose format a peer reads in its declared field order.
std::string write_json_in_built_order(const boost::json::value& value, JsonStyle style);
// The compact text of `object` as if the members named in `left_out` were not in
// it, without copying the rest.
void append_json_without(std::string& out, const boost::json::object& object,
                         std::initializer_list<std::string_view> left_out);

// The compact text made safe to stand inside a script element: "<" cannot close
// the element, and U+2028 and U+2029, which older script engines read as line
// ends inside a string, are escaped too.
std::string write_script_json(const boost::json::value& value);

// Shortest round-trip text of a double: 0.1, 3.0, 1e-7, 1.5e300; non-finite values are null.
void append_json_number(std::string& out, double number);

}  // namespace qv::core
