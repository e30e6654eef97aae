/*
 * Turns store text into checked values in three layers. parse_store_document yields a JSON tree or
 * refuses the text, RecordFields lines up one record's values with a field table, and FieldWalk
 * copies them out in table order, with the read_ functions checking the types. RecordFields holds
 * bare pointers into the tree and FieldWalk a reference to RecordFields, so the tree must outlive
 * both. Failures travel back as text in std::expected.
 */
#include "accounts/record_reader.hpp"

#include <unordered_set>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "core/json_events.hpp"
#include "core/json.hpp"

namespace qv::accounts {
namespace json = boost::json;

namespace {

// Parser handler that builds nothing and only notices a key repeated within one
// object; the outer object may be exempt.
class RepeatedKeyFinder : public core::JsonEventSink {
 public:
  explicit RepeatedKeyFinder(bool outer_exempt) : outer_exempt_(outer_exempt) {}

  bool on_object_begin(json::error_code&) {
    // depth_ counts arrays as well as objects, so the exemption reaches only an object that is the
    // whole document; an object inside an outer array starts at depth 1 and is checked.
    objects_.push_back(Level{{}, depth_ == 0 && outer_exempt_});
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    objects_.pop_back();
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    // The parser may deliver one key in several pieces, so they are gathered here until on_key
    // brings the last one.
    key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code& ec) {
    key_.append(part.data(), part.size());
    Level& level = objects_.back();
    // An exempt level short-circuits and stores no keys; elsewhere insert reports false for a key
    // already seen in this same object.
    const bool inserted = level.exempt || level.keys.insert(key_).second;
    key_.clear();
    if (!inserted) {
      // Setting the error code is what stops the parse; which code it is does not matter, since
      // the caller replaces it with its own text.
      ec = json::error::syntax;
      return false;
    }
    return true;
  }

 private:
  struct Level {
    std::unordered_set<std::string> keys;
    bool exempt = false;
  };
  bool outer_exempt_;
  std::size_t depth_ = 0;
  std::vector<Level> objects_;
  std::string key_;
};

}  // namespace

std::expected<json::value, std::string> parse_store_document(std::string_view text, RepeatedKeys repeated) {
  // The value parse checks syntax, depth and UTF-8; the key scan runs only on a
  // document that parsed, so any failure it reports is a repeated key.
  auto value = core::parse_json(text);
  if (!value) return std::unexpected(value.error());
  json::parse_options options;
  options.max_depth = 128;
  json::basic_parser<RepeatedKeyFinder> parser(options, repeated == RepeatedKeys::top_level_replaces);
  json::error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::unexpected(std::string("a key is given twice"));
  return value;
}

std::expected<RecordFields, std::string> RecordFields::read(const json::value& record,
                                                            std::span<const FieldSpec> fields) {
  RecordFields result;
  // One slot for each listed field, null until a value is found, so a position in the table is a
  // valid index even when the record is shorter.
  result.values_.assign(fields.size(), nullptr);
  if (const auto* object = record.if_object()) {
    for (std::size_t index = 0; index < fields.size(); ++index) {
      // A key that is present with a JSON null gives a non-null pointer. It therefore counts as
      // given, and a typed reader refuses it instead of using the default.
      const auto* value = object->if_contains(fields[index].name);
      if (value == nullptr && fields[index].required) {
        return std::unexpected(fmt::format("missing field `{}`", fields[index].name));
      }
      result.values_[index] = value;
    }
    return result;
  }
  if (const auto* array = record.if_array()) {
    // An array has no names to tell unknown values apart, so extra ones are an error here, while
    // unknown object keys pass unnoticed.
    if (array->size() > fields.size()) return std::unexpected(std::string("too many values in a record"));
    for (std::size_t index = 0; index < fields.size(); ++index) {
      if (index < array->size()) {
        result.values_[index] = &(*array)[index];
      } else if (fields[index].required) {
        return std::unexpected(fmt::format("missing field `{}`", fields[index].name));
      }
    }
    return result;
  }
  return std::unexpected(std::string("a record is neither an object nor an array"));
}

std::expected<std::string, std::string> read_text(const json::value& value, std::string_view field) {
  if (!value.is_string()) return std::unexpected(fmt::format("`{}` is not a text", field));
  return std::string(value.get_string());
}

std::expected<std::uint64_t, std::string> read_unsigned(const json::value& value, std::string_view field) {
  // The parser keeps integers written without fraction or exponent apart from
  // doubles, so "1.0" and "1e3" arrive here as doubles and are refused.
  if (value.is_uint64()) return value.get_uint64();
  // Boost.JSON stores an integer as int64 when it fits, so 5 arrives here, while
  // 9223372036854775808 arrives as uint64 above. Negative numbers fall through to the refusal.
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  return std::unexpected(fmt::format("`{}` is not an unsigned integer", field));
}

std::expected<bool, std::string> read_bool(const json::value& value, std::string_view field) {
  if (!value.is_bool()) return std::unexpected(fmt::format("`{}` is not a boolean", field));
  return value.get_bool();
}

std::expected<std::vector<std::string>, std::string> read_text_list(const json::value& value,
                                                                    std::string_view field) {
  if (!value.is_array()) return std::unexpected(fmt::format("`{}` is not a list", field));
  std::vector<std::string> texts;
  texts.reserve(value.get_array().size());
  for (const auto& element : value.get_array()) {
    if (!element.is_string()) return std::unexpected(fmt::format("`{}` holds a value that is not a text", field));
    texts.emplace_back(element.get_string());
  }
  return texts;
}

template <typename T, typename Read>
void FieldWalk::step(std::string_view name, T& into, Read read) {
  // The index moves on even for an absent field or after a failure, which keeps later calls on
  // their own slots. The calls must follow the field table's order and not outnumber its entries,
  // as the name serves only the error text.
  const json::value* value = fields_[index_++];
  if (failed() || value == nullptr) return;
  auto result = read(*value, name);
  if (!result) {
    error_ = result.error();
    return;
  }
  // Reached only on success, so a refused value leaves the destination as it was.
  into = std::move(*result);
}

void FieldWalk::text(std::string_view name, std::string& into) { step(name, into, read_text); }
void FieldWalk::count(std::string_view name, std::uint64_t& into) { step(name, into, read_unsigned); }
void FieldWalk::flag(std::string_view name, bool& into) { step(name, into, read_bool); }
void FieldWalk::texts(std::string_view name, std::vector<std::string>& into) { step(name, into, read_text_list); }
void FieldWalk::any(json::value& into) {
  const json::value* value = fields_[index_++];
  if (failed() || value == nullptr) return;
  into = *value;
}

}  // namespace qv::accounts
