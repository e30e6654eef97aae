/*
 * Builds, reads and prints TOML values and documents, and hands edits on to the editor. A value
 * holds its decoded content beside the text it prints, so values read from a file come back as
 * written and values built here get a default spelling. Reading fills the layout, a list of
 * sections with their lines plus a tree of items, and printing walks those sections in order.
 * Lookups walk the tree instead, whose items point into the layout's values.
 */
#include "core/toml_document.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/toml_editor.hpp"
#include "core/toml_layout.hpp"
#include "core/toml_parser.hpp"

namespace qv::core {

bool TomlValue::is_datetime() const {
  return kind_ == TomlValueKind::offset_datetime || kind_ == TomlValueKind::local_datetime ||
         kind_ == TomlValueKind::local_date || kind_ == TomlValueKind::local_time;
}

std::string TomlValue::datetime_text() const {
  std::string text = raw_;
  // Position 10 follows the ten characters of the date, so "1979-05-27 07:32:00z" gives
  // "1979-05-27T07:32:00Z". Local dates and local times come back as written.
  if (kind_ == TomlValueKind::offset_datetime || kind_ == TomlValueKind::local_datetime) {
    text[10] = 'T';
    if (text.back() == 'z') text.back() = 'Z';
  }
  return text;
}

std::string TomlValue::body_text() const {
  std::string out;
  if (kind_ == TomlValueKind::array) {
    out += '[';
    // With [1, 2] the comma follows 1 only; a file's [1, 2,] also gets one after 2. An empty array
    // gets none.
    for (std::size_t i = 0; i < elements_.size(); ++i) {
      elements_[i].print(out);
      if (i + 1 < elements_.size() || trailing_comma_) out += ',';
    }
    out += trailing_;
    out += ']';
  } else if (kind_ == TomlValueKind::inline_table) {
    out += '{';
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const auto& entry = entries_[i];
      out += entry.key_decor.prefix;
      out += entry.key.raw;
      out += entry.key_decor.suffix;
      out += '=';
      entry.value.print(out);
      if (i + 1 < entries_.size()) out += ',';
    }
    out += trailing_;
    out += '}';
  } else {
    out += raw_;
  }
  return out;
}

void TomlValue::print(std::string& out) const {
  out += decor_.prefix;
  out += body_text();
  out += decor_.suffix;
}

TomlValue TomlValue::string(std::string_view text) {
  TomlValue value;
  value.kind_ = TomlValueKind::string;
  value.text_ = std::string(text);
  // Single characters are assigned as (count, char): g++ 12 at -O2 reports a false
  // overlap (-Wrestrict) for a one-character literal assigned to these strings.
  value.raw_.assign(1, '"');
  // Going through unsigned char keeps bytes above 0x7F from turning negative before the control
  // test and the hex format.
  for (unsigned char c : text) {
    switch (c) {
      case '"': value.raw_ += "\\\""; break;
      case '\\': value.raw_ += "\\\\"; break;
      case '\n': value.raw_ += "\\n"; break;
      case '\r': value.raw_ += "\\r"; break;
      case '\t': value.raw_ += "\\t"; break;
      case '\b': value.raw_ += "\\b"; break;
      case '\f': value.raw_ += "\\f"; break;
      default:
        if (is_control(c)) {
          value.raw_ += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          value.raw_ += static_cast<char>(c);
        }
    }
  }
  value.raw_ += '"';
  return value;
}

TomlValue TomlValue::integer(std::int64_t number) {
  TomlValue value;
  value.kind_ = TomlValueKind::integer;
  value.integer_ = number;
  value.raw_ = std::to_string(number);
  return value;
}

TomlValue TomlValue::floating(double number) {
  TomlValue value;
  value.kind_ = TomlValueKind::floating;
  value.float_ = number;
  if (std::isnan(number)) {
    value.raw_ = std::signbit(number) ? "-nan" : "nan";
  } else if (std::isinf(number)) {
    value.raw_ = number < 0 ? "-inf" : "inf";
  } else {
    append_json_number(value.raw_, number);  // always has a fraction or an exponent
  }
  return value;
}

TomlValue TomlValue::boolean(bool flag) {
  TomlValue value;
  value.kind_ = TomlValueKind::boolean;
  value.flag_ = flag;
  value.raw_ = flag ? "true" : "false";
  return value;
}

// Converts depth first and gives up as a whole when a null turns up at some depth: [1, null] gives
// nothing, not [1].
std::optional<TomlValue> TomlValue::from_json(const boost::json::value& json) {
  switch (json.kind()) {
    case boost::json::kind::null: return std::nullopt;
    case boost::json::kind::bool_: return boolean(json.get_bool());
    case boost::json::kind::int64: return integer(json.get_int64());
    case boost::json::kind::uint64:
      // Integers are held signed, so a number above 9223372036854775807 becomes a float, which may
      // round it; smaller ones stay integers.
      if (json.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return floating(static_cast<double>(json.get_uint64()));
      }
      return integer(static_cast<std::int64_t>(json.get_uint64()));
    case boost::json::kind::double_: return floating(json.get_double());
    case boost::json::kind::string: return string(json.get_string());
    case boost::json::kind::array: {
      TomlValue value;
      value.kind_ = TomlValueKind::array;
      for (const auto& element : json.get_array()) {
        auto converted = from_json(element);
        if (!converted) return std::nullopt;
        if (!value.elements_.empty()) converted->decor_.prefix.assign(1, ' ');
        value.elements_.push_back(std::move(*converted));
      }
      return value;
    }
    case boost::json::kind::object: {
      TomlValue value;
      value.kind_ = TomlValueKind::inline_table;
      for (const auto& member : json.get_object()) {
        auto converted = from_json(member.value());
        if (!converted) return std::nullopt;
        TomlInlineEntry entry;
        entry.key.names = {std::string(member.key())};
        entry.key.raw = toml_key_text(member.key());
        // These spaces and the one put before the value print as { a = 1, b = 2 }; the last value
        // also gets one before the brace, and an object without members prints as {}.
        entry.key_decor = {" ", " "};
        converted->decor_.prefix.assign(1, ' ');
        entry.value = std::move(*converted);
        value.entries_.push_back(std::move(entry));
      }
      if (!value.entries_.empty()) value.entries_.back().value.decor_.suffix.assign(1, ' ');
      return value;
    }
  }
  return std::nullopt;
}

std::expected<TomlValue, std::string> TomlValue::parse(std::string_view text) { return read_toml_value(text); }

bool TomlItem::is_inline_table() const {
  return kind_ == Kind::value && value_ && value_->kind() == TomlValueKind::inline_table;
}

const TomlItem* TomlItem::get(std::string_view key) const {
  if (!is_table_like()) return nullptr;
  for (const auto& [name, item] : members_) {
    if (name == key) return item.get();
  }
  return nullptr;
}

std::string toml_key_text(std::string_view name) {
  // An empty name must be quoted too, or nothing would stand before the equals sign. A name such
  // as a.b is put in quotes, since a bare dot would split it into two keys.
  bool bare = !name.empty() && std::all_of(name.begin(), name.end(), is_bare_key_char);
  if (bare) return std::string(name);
  return TomlValue::string(name).body_text();
}

// ---------------------------------------------------------------------------

TomlDocument::TomlDocument() : layout_(std::make_unique<TomlLayout>()) {
  // Empty text always reads: one root section without lines.
  (void)read_toml_layout("", *layout_);
}

// Items point into the values of their own layout, so a member-wise copy would point into the
// other document. Printing and reading again builds a separate tree; the dereference relies on
// printed text being readable, which the editor checks after each edit.
TomlDocument::TomlDocument(const TomlDocument& other) : TomlDocument(*parse(other.print())) {}

TomlDocument& TomlDocument::operator=(const TomlDocument& other) {
  if (this != &other) *this = *parse(other.print());
  return *this;
}

// Defined here, where TomlLayout is a complete type, as unique_ptr needs to delete it. A
// moved-from document has no layout left and may only be assigned to or destroyed.
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

std::expected<TomlDocument, std::string> TomlDocument::parse(std::string_view text) {
  TomlDocument document;
  document.layout_ = std::make_unique<TomlLayout>();
  if (auto read = read_toml_layout(text, *document.layout_); !read) return std::unexpected(std::move(read.error()));
  return document;
}

std::string TomlDocument::print() const {
  std::string out;
  for (const auto& section : layout_->sections) {
    if (section.header) {
      out += section.head_raw;
      out += section.newline;
    }
    for (const auto& line : section.lines) {
      if (line.entry) {
        out += line.indent;
        out += line.key.raw;
        out += line.key_suffix;
        // The equals sign is not stored: spaces before it are in key_suffix, those after it in the
        // value's prefix.
        out += '=';
        line.value.print(out);
      } else {
        out += line.text;
      }
      out += line.newline;
    }
  }
  return out;
}

const TomlItem& TomlDocument::root() const { return *layout_->root; }

// An empty path gives the root, and an absent key on the way ends the walk with null.
const TomlItem* TomlDocument::get(const TomlPath& path) const {
  const TomlItem* current = layout_->root.get();
  for (const auto& key : path) {
    if (!current) return nullptr;
    current = current->get(key);
  }
  return current;
}

std::expected<void, std::string> TomlDocument::set(const TomlPath& path, TomlValue value) {
  return set_keeping_layout(*this, path, std::move(value));
}

std::expected<void, std::string> TomlDocument::ensure_table(const TomlPath& path) {
  return ensure_table_keeping_layout(*this, path);
}

bool TomlDocument::remove(const TomlPath& path) { return remove_keeping_layout(*this, path); }
bool TomlDocument::remove_table_keeping_comments(const TomlPath& path) {
  // The qualifier picks the free function; unqualified, the name would find this member itself.
  return core::remove_table_keeping_comments(*this, path);
}

}  // namespace qv::core
