#pragma once

// How every converter reads values that clients and upstreams send in more than
// one shape: a list, a single object or a plain string.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/json_access.hpp"

namespace qv::protocol {

// Items of a Responses "input" or of any value read as a list of items:
// a string s is the one item {"role":"user","content":s}, an array its elements,
// an object itself; null, booleans and numbers give no items.
std::vector<boost::json::value> responses_input_items(const boost::json::value& value);
// The same items moved out of a value the caller no longer needs: a long
// conversation's texts change hands instead of being copied.
std::vector<boost::json::value> responses_input_items(boost::json::value&& value);

// A string unchanged; otherwise the string "text" members of the value's items
// joined with "\n".
std::string content_text(const boost::json::value& value);

// A string unchanged; any other value as its compact JSON text.
std::string value_text(const boost::json::value& value);

// Elements of a value that may be a list or a single object: an array's elements,
// an object as the only element, nothing for any other value. No copies are made.
std::vector<const boost::json::value*> list_elements(const boost::json::value& value);
// The first of the list elements of the member `key`, or a shared null.
const boost::json::value& first_element(const boost::json::value& value, std::string_view key);

// The converters read members with the program's one set of JSON readers.
using core::as_unsigned;
using core::member;
using core::member_or_null;

// Removes leading (and trailing) white space in the Unicode sense, not only ASCII.
std::string_view trim_start_unicode_space(std::string_view text);
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qv::protocol
