/*
 * Reads and writes YAML configuration, builds YAML nodes from JSON and compares nodes by value.
 * Nodes come from parse_yaml_config or json_to_yaml, write_yaml prints them, and yaml_values_equal
 * decides whether two of them mean the same despite different spelling. All of this rests on one
 * convention: the tag "!" marks a quoted scalar, which stays text, while a plain scalar gets its
 * type from its spelling.
 */
#include "clients/yaml_config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <yaml-cpp/yaml.h>

#include "clients/messages.hpp"
#include "core/json.hpp"
#include "protocol/input_items.hpp"

namespace qv::clients {

namespace json = boost::json;

namespace {

// The tag a quoted scalar carries; plain scalars carry "?".
constexpr const char* kQuotedTag = "!";

// A type of its own, so that null and empty text are different alternatives of YamlScalar and
// compare unequal.
struct YamlNull {
  bool operator==(const YamlNull&) const = default;
};
// The tag takes part in the comparison, so text with a custom tag differs from the same text
// without one, while abc and "abc" agree.
struct YamlText {
  std::string tag;  // empty for plain text and quoted scalars
  std::string text;
  bool operator==(const YamlText&) const = default;
};
// NaN equals NaN here, unlike with plain ==; otherwise an unchanged .nan would show up as a
// difference.
struct YamlFloat {
  double number;
  bool operator==(const YamlFloat& other) const {
    return number == other.number || (std::isnan(number) && std::isnan(other.number));
  }
};
using YamlScalar = std::variant<YamlNull, bool, std::int64_t, std::uint64_t, YamlFloat, YamlText>;

bool one_of(std::string_view text, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), text) != options.end();
}

template <typename Number>
std::optional<Number> read_integer(std::string_view digits, int base) {
  Number number{};
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number, base);
  // from_chars stops at the first character that does not fit, so the end check is what refuses
  // "12a".
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return number;
}

// Non-negative integers are unsigned whatever their spelling, so that 0 and -0 agree.
std::optional<YamlScalar> resolve_integer(std::string_view text) {
  std::string_view digits = text;
  int base = 10;
  bool negative = false;
  // A prefix and a sign exclude each other: "-0x1F" loses its sign, is read in base 10, stops at
  // the x and so is no integer.
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  } else if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto magnitude = read_integer<std::uint64_t>(digits, base);
  if (!magnitude) return std::nullopt;
  if (!negative || *magnitude == 0) return YamlScalar(*magnitude);
  // The lowest int64 has the magnitude 2^63, one more than the highest. A larger negative number
  // is no integer here and resolve_plain goes on to read it as a float.
  constexpr std::uint64_t kLowest = std::uint64_t{1} << 63;
  if (*magnitude > kLowest) return std::nullopt;
  // The subtraction is unsigned and wraps, so it cannot overflow even for 2^63: 5 becomes 2^64 -
  // 5, which the cast turns into -5.
  return YamlScalar(static_cast<std::int64_t>(0 - *magnitude));
}

// Wants at least one digit before or after the point, and one in an exponent if there is one:
// "1.", ".5" and "1e3" pass, "." and "1e" do not.
bool is_core_float(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  bool digits = false;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, digits = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, digits = true;
  }
  if (!digits) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    bool exponent = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, exponent = true;
    if (!exponent) return false;
  }
  return i == text.size();
}

// Integers are tried before floats because is_core_float accepts "12" as well. An integer too
// large for 64 bits therefore ends up as a float, and whatever fits no rule is text.
YamlScalar resolve_plain(std::string_view text) {
  if (one_of(text, {"", "~", "null", "Null", "NULL"})) return YamlNull{};
  if (one_of(text, {"true", "True", "TRUE"})) return true;
  if (one_of(text, {"false", "False", "FALSE"})) return false;
  if (auto integer = resolve_integer(text)) return *integer;
  if (one_of(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return YamlFloat{HUGE_VAL};
  if (one_of(text, {"-.inf", "-.Inf", "-.INF"})) return YamlFloat{-HUGE_VAL};
  if (one_of(text, {".nan", ".NaN", ".NAN"})) return YamlFloat{std::nan("")};
  if (is_core_float(text)) return YamlFloat{std::strtod(std::string(text).c_str(), nullptr)};
  return YamlText{"", std::string(text)};
}

YamlScalar scalar_value(const YAML::Node& node) {
  if (node.IsNull()) return YamlNull{};
  const std::string& tag = node.Tag();
  // An empty tag is what json_to_yaml leaves on its plain scalars, "?" is what the parser gives
  // them; both are typed by spelling. An explicit tag stops that and is kept with the text.
  if (tag.empty() || tag == "?") return resolve_plain(node.Scalar());
  if (tag == kQuotedTag) return YamlText{"", node.Scalar()};
  return YamlText{tag, node.Scalar()};
}

std::string float_text(double number) {
  // JSON has no notation for NaN and the infinities, so they get their YAML spelling before the
  // JSON number writer is used.
  if (std::isnan(number)) return ".nan";
  if (std::isinf(number)) return number > 0 ? ".inf" : "-.inf";
  std::string out;
  core::append_json_number(out, number);
  return out;
}

// Walks the tree itself so that a quoted scalar is written with quotes again and a plain one
// without. A quoted "true" would otherwise come back as a boolean.
void emit(YAML::Emitter& out, const YAML::Node& node) {
  if (node.IsSequence()) {
    out << YAML::BeginSeq;
    for (const auto& element : node) emit(out, element);
    out << YAML::EndSeq;
  } else if (node.IsMap()) {
    out << YAML::BeginMap;
    for (const auto& entry : node) {
      out << YAML::Key;
      emit(out, entry.first);
      out << YAML::Value;
      emit(out, entry.second);
    }
    out << YAML::EndMap;
  } else if (node.IsScalar() && node.Tag() == kQuotedTag) {
    out << YAML::DoubleQuoted << node.Scalar();
  } else if (node.IsScalar()) {
    out << node.Scalar();
  } else {
    out << YAML::Null;
  }
}

}  // namespace

std::string write_yaml(const YAML::Node& node) {
  YAML::Emitter out;
  emit(out, node);
  return out.c_str();
}

std::expected<YAML::Node, std::string> parse_yaml_config(std::string_view text) {
  try {
    std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    // LoadAll returns no document for empty text and several for text divided by "---"; both are
    // refused with the same message as a syntax error.
    if (documents.size() != 1) return std::unexpected(std::string(msg::kYamlUnreadable));
    return documents.front();
  } catch (const YAML::Exception&) {
    return std::unexpected(std::string(msg::kYamlUnreadable));
  }
}

YAML::Node json_to_yaml(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return YAML::Node(YAML::NodeType::Null);
    case json::kind::bool_: return YAML::Node(value.get_bool() ? "true" : "false");
    case json::kind::int64: return YAML::Node(std::to_string(value.get_int64()));
    case json::kind::uint64: return YAML::Node(std::to_string(value.get_uint64()));
    case json::kind::double_: return YAML::Node(float_text(value.get_double()));
    case json::kind::string: {
      YAML::Node node(std::string(value.get_string()));
      // Without the tag the string "123" would be written plain and read back as an integer.
      node.SetTag(kQuotedTag);
      return node;
    }
    case json::kind::array: {
      YAML::Node node(YAML::NodeType::Sequence);
      for (const auto& element : value.get_array()) node.push_back(json_to_yaml(element));
      return node;
    }
    case json::kind::object: {
      std::vector<const json::key_value_pair*> members;
      for (const auto& member : value.get_object()) members.push_back(&member);
      // Boost.JSON keeps members in insertion order; sorting makes the output depend on the
      // content alone.
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      YAML::Node node(YAML::NodeType::Map);
      for (const auto* member : members) {
        // force_insert adds the pair without searching for an equal key, which suffices because
        // the keys of a JSON object are unique. The key passes through json_to_yaml as a string
        // and so is quoted too.
        node.force_insert(json_to_yaml(json::value(member->key())), json_to_yaml(member->value()));
      }
      return node;
    }
  }
  return YAML::Node(YAML::NodeType::Null);
}

bool yaml_values_equal(const YAML::Node& a, const YAML::Node& b) {
  bool a_scalar = a.IsNull() || a.IsScalar();
  bool b_scalar = b.IsNull() || b.IsScalar();
  // Scalars are compared by resolved value, so 16 equals 0x10, but plain 16 differs from quoted
  // "16". A scalar never equals a list or a map.
  if (a_scalar || b_scalar) return a_scalar && b_scalar && scalar_value(a) == scalar_value(b);
  if (a.Type() != b.Type()) return false;
  // With equal sizes and unique keys, finding each entry of a in b is enough; b need not be
  // searched the other way.
  if (a.size() != b.size()) return false;
  if (a.IsSequence()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!yaml_values_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (!a.IsMap()) return false;
  // The order of the keys does not matter. They are compared by value as well, and the first equal
  // key in b decides.
  for (const auto& entry : a) {
    bool matched = false;
    for (const auto& other : b) {
      if (yaml_values_equal(entry.first, other.first)) {
        matched = yaml_values_equal(entry.second, other.second);
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

// Compares the text without parsing it: white space around the brackets is ignored, but "[ ]"
// counts as different.
bool differs_from_empty_list(std::string_view text) { return protocol::trim_unicode_space(text) != "[]"; }

std::string with_line_end(std::string_view text) {
  std::string out(text);
  out += '\n';
  return out;
}

}  // namespace qv::clients
