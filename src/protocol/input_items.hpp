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
// an object itself; null, booleans and numbers give no items. The items are read
// where they lie (a conversation's messages are most of a request), so the list
// lives no longer than `value`; only a string's one item is made and held here.
class InputItems {
 public:
  explicit InputItems(const boost::json::value& value);
  InputItems(const InputItems&) = delete;
  InputItems& operator=(const InputItems&) = delete;

  const boost::json::value* begin() const { return first_; }
  const boost::json::value* end() const { return first_ + count_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  boost::json::value made_;
  const boost::json::value* first_ = nullptr;
  std::size_t count_ = 0;
};

inline InputItems responses_input_items(const boost::json::value& value) { return InputItems(value); }
// The same items as copies, for a caller that keeps them past `value`.
std::vector<boost::json::value> copy_input_items(const boost::json::value& value);
// The same items moved out of a value the caller no longer needs: a long
// conversation's texts change hands instead of being copied.
std::vector<boost::json::value> take_input_items(boost::json::value&& value);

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
