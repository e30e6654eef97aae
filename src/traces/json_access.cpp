#include "traces/json_access.hpp"

#include <cmath>

namespace qv::traces {

const json::value* member(const json::value* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  return value->as_object().if_contains(key);
}

const json::value* at_path(const json::value& root, std::initializer_list<std::string_view> path) {
  const json::value* current = &root;
  for (std::string_view key : path) {
    current = member(current, key);
    if (current == nullptr) return nullptr;
  }
  return current;
}

std::optional<std::uint64_t> as_count(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) {
    if (value->get_uint64() < kCountLimit) return value->get_uint64();
    return std::nullopt;
  }
  if (value->is_int64()) {
    const std::int64_t n = value->get_int64();
    if (n >= 0 && static_cast<std::uint64_t>(n) < kCountLimit) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<double> as_number(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_double()) return value->get_double();
  if (value->is_int64()) return static_cast<double>(value->get_int64());
  if (value->is_uint64()) return static_cast<double>(value->get_uint64());
  return std::nullopt;
}

const json::object* as_object(const json::value* value) {
  return value != nullptr && value->is_object() ? &value->get_object() : nullptr;
}

const json::array* as_array(const json::value* value) {
  return value != nullptr && value->is_array() ? &value->get_array() : nullptr;
}

std::optional<std::string_view> as_string(const json::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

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

json::value number_or_null(double number) {
  if (!std::isfinite(number)) return nullptr;
  return number;
}

}  // namespace qv::traces
