/*
 * Brings JSON values of several shapes to one list or one text. The InputItems view, the copying
 * form and the moving form apply the same shape rules and differ only in who owns the items
 * afterwards. list_elements follows a narrower rule, under which a plain string gives nothing, and
 * content_text and first_element are built on it. The trimming functions at the end work on UTF-8
 * bytes and return views into the caller's text.
 */
#include "protocol/input_items.hpp"

#include "core/json.hpp"

namespace qv::protocol {
namespace json = boost::json;

InputItems::InputItems(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      // first_ points into this very object here, so a copied or moved InputItems would point at
      // the old one; that is why the class forbids copying.
      made_ = json::object{{"role", "user"}, {"content", value}};
      first_ = &made_;
      count_ = 1;
      break;
    case json::kind::array:
      first_ = value.get_array().data();
      count_ = value.get_array().size();
      break;
    case json::kind::object:
      first_ = &value;
      count_ = 1;
      break;
    // begin() and end() are then both null and equal, so a loop over the items does nothing.
    default:
      break;
  }
}

std::vector<json::value> copy_input_items(const json::value& value) {
  InputItems items(value);
  return std::vector<json::value>(items.begin(), items.end());
}

std::vector<json::value> take_input_items(json::value&& value) {
  std::vector<json::value> items;
  switch (value.kind()) {
    case json::kind::string: {
      json::object item;
      item.emplace("role", "user");
      item.emplace("content", std::move(value));
      items.push_back(std::move(item));
      break;
    }
    case json::kind::array: {
      json::array& list = value.get_array();
      items.reserve(list.size());
      for (json::value& item : list) items.push_back(std::move(item));
      break;
    }
    case json::kind::object:
      items.push_back(std::move(value));
      break;
    default:
      break;
  }
  // An array still holds its moved-from elements at this point. Assigning null releases them and
  // leaves the caller with the same null for every shape.
  value = nullptr;
  return items;
}

std::string content_text(const json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  std::string text;
  bool first = true;
  // Strings in a list contribute nothing: only their items' "text" members count.
  for (const json::value* item : list_elements(value)) {
    const json::value* part_text = member(*item, "text");
    if (part_text == nullptr || !part_text->is_string()) continue;
    // The flag, not text.empty(), decides on the separator, so an empty first part still counts:
    // the texts "" and "a" give "\na".
    if (!first) text += '\n';
    text += part_text->get_string();
    first = false;
  }
  return text;
}

std::string value_text(const json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  return core::write_json(value);
}

std::vector<const json::value*> list_elements(const json::value& value) {
  std::vector<const json::value*> elements;
  if (value.is_array()) {
    // The pointers lead into `value`, so they are valid only while it lives and its array is not
    // resized.
    for (const json::value& element : value.get_array()) elements.push_back(&element);
  } else if (value.is_object()) {
    elements.push_back(&value);
  }
  return elements;
}

const json::value& first_element(const json::value& value, std::string_view key) {
  // The vector ends with this function, but its pointers refer to `value` itself, so the returned
  // reference stays good as long as `value` does.
  std::vector<const json::value*> elements = list_elements(member_or_null(value, key));
  return elements.empty() ? core::value_or_null(nullptr) : *elements.front();
}

namespace {

// Length of the white-space code point at the start of text, 0 when there is none.
// Covers the Unicode White_Space property.
std::size_t leading_space_length(std::string_view text) {
  if (text.empty()) return 0;
  // Plain char may be signed, and then a byte such as 0xC2 would be negative and match none of the
  // constants below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(0);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 == 0xC2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  unsigned char b1 = byte(1), b2 = byte(2);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                 // U+1680
  // Third bytes start at 0x80 in valid UTF-8, so the range stands for U+2000 to U+200A; the single
  // values are U+2028, U+2029 and U+202F.
  if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                 // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                 // U+3000
  return 0;
}

// Length of the white-space code point that ends text, 0 when there is none.
std::size_t trailing_space_length(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    // The white space must fill the whole tail. For " x" the two-byte tail starts with a space of
    // length 1, not 2, so the x stays; for U+3000 only the three-byte tail matches.
    std::string_view tail = text.substr(text.size() - length);
    if (leading_space_length(tail) == length) return length;
  }
  return 0;
}

}  // namespace

std::string_view trim_start_unicode_space(std::string_view text) {
  while (std::size_t length = leading_space_length(text)) text.remove_prefix(length);
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  text = trim_start_unicode_space(text);
  while (std::size_t length = trailing_space_length(text)) text.remove_suffix(length);
  return text;
}

}  // namespace qv::protocol
