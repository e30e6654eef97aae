#pragma once

// JSON files that users edit by hand: line and block comments, trailing commas.
// Everything here works on the code text, a copy of the file in which comments and
// trailing commas are overwritten with spaces. It has exactly the input's length,
// so a position found by scanning the code text is the same byte of the file:
// searches run on the code text, cuts and insertions are made in the file's text,
// and every byte outside the edited span stays as the user wrote it.
//
// Whitespace here is exactly space, tab, line feed and carriage return. All
// operations are pure: text in, text (or a message) out.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace qv::clients {

// Member names, outermost first, compared as decoded byte strings.
using JsonPath = std::vector<std::string>;

// Where one member stands in the code text.
struct JsoncMember {
  std::size_t key_start = 0;    // the opening quote of its name
  std::size_t value_start = 0;  // first byte of its value
  std::size_t value_end = 0;    // just after the value's last byte
  std::size_t after_value = 0;  // first non-whitespace byte after the value
  bool followed_by_comma = false;
  bool has_previous_comma = false;
  std::size_t previous_comma = 0;  // the comma that ends the member before it
};

// The code text of `text`. Fails, in this order, on an unclosed block comment, on
// code text that is not exactly one strict JSON value (128 levels at most), and on
// an object that names a member twice.
std::expected<std::string, std::string> parse_jsonc(std::string_view text);
std::expected<boost::json::value, std::string> parse_jsonc_value(std::string_view text);

// Sets (a value given) or removes (none) the member at `path`, creating missing
// objects on the way. A missing member or parent on removal gives the text as it is.
// An empty path gives the compact JSON of the value, or "{}".
std::expected<std::string, std::string> jsonc_set_member(std::string_view text, const JsonPath& path,
                                                         const std::optional<boost::json::value>& value);

// The member `name` of the object that starts at `object` (after whitespace).
std::expected<std::optional<JsoncMember>, std::string> find_jsonc_member(std::string_view code, std::size_t object,
                                                                         std::string_view name);
// Just after the one value that starts at `position` (after whitespace).
std::expected<std::size_t, std::string> jsonc_value_end(std::string_view code, std::size_t position);
std::size_t skip_json_whitespace(std::string_view code, std::size_t position);
// Names are unique per object, after their escapes are decoded.
std::expected<void, std::string> reject_duplicate_json_keys(std::string_view code, std::size_t position);

}  // namespace qv::clients
