/*
 * Looks up members of Boost.JSON trees and reads them as typed values, with absence as the one
 * answer for a missing member, a wrong type or a null pointer. Lookups return pointers into the
 * caller's tree, and the typed readers take such pointers, so a lookup can be passed straight to a
 * reader without a check between. Nothing here throws on a wrong type, because each kind is tested
 * before its getter is called.
 */
#include "core/json_access.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace qv::core {

namespace json = boost::json;

const json::value* member(const json::value* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  return value->get_object().if_contains(key);
}

const json::value* member(const json::value& value, std::string_view key) { return member(&value, key); }

const json::value* member(const json::object& object, std::string_view key) { return object.if_contains(key); }

const json::value* at_path(const json::value& root, std::initializer_list<std::string_view> path) {
  const json::value* current = &root;
  for (std::string_view key : path) {
    // A step that lands on a non-object gives nullptr, so a path through a string or array ends
    // here. An empty path returns the root itself.
    current = member(current, key);
    if (current == nullptr) return nullptr;
  }
  return current;
}

const json::value& value_or_null(const json::value* value) {
  // One null for the whole process, so the returned reference stays valid whatever happens to the
  // tree that was searched.
  static const json::value kNull;
  return value != nullptr ? *value : kNull;
}

const json::value& member_or_null(const json::value& value, std::string_view key) {
  return value_or_null(member(value, key));
}

const json::value& member_or_null(const json::object& object, std::string_view key) {
  return value_or_null(member(object, key));
}

const json::object* as_object(const json::value* value) {
  return value != nullptr && value->is_object() ? &value->get_object() : nullptr;
}

const json::array* as_array(const json::value* value) {
  return value != nullptr && value->is_array() ? &value->get_array() : nullptr;
}

std::optional<std::string_view> as_string(const json::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // The view points into the value's own storage and must not outlive or survive a change to that
  // value.
  return std::string_view(value->get_string());
}

std::optional<double> as_number(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_double()) return value->get_double();
  // Integers beyond 2^53 may be rounded here; as_unsigned keeps them exact.
  if (value->is_int64()) return static_cast<double>(value->get_int64());
  if (value->is_uint64()) return static_cast<double>(value->get_uint64());
  return std::nullopt;
}

std::optional<std::uint64_t> as_unsigned(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  // Boost.JSON's parser stores an integer that fits as int64 and uses uint64 only above that
  // range, so a parsed 5 arrives here and not in the line before.
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

std::optional<std::uint64_t> as_count(const json::value* value) {
  auto number = as_unsigned(value);
  // 9007199254740991 passes; 9007199254740992 reads as nothing.
  if (number && *number < kCountLimit) return number;
  return std::nullopt;
}

bool is_true(const json::value* value) { return value != nullptr && value->is_bool() && value->get_bool(); }

bool is_nonempty_array(const json::value* value) {
  const json::array* list = as_array(value);
  return list != nullptr && !list->empty();
}

bool array_has_string(const json::value* list, std::string_view name) {
  const json::array* items = as_array(list);
  if (items == nullptr) return false;
  for (const auto& item : *items) {
    if (item.is_string() && item.get_string() == name) return true;
  }
  return false;
}

std::string json_str(const json::value& value, std::string_view key) {
  return std::string(as_string(member(value, key)).value_or(""));
}

std::string json_str(const json::object& object, std::string_view key) {
  return std::string(as_string(member(object, key)).value_or(""));
}

}  // namespace qv::core
