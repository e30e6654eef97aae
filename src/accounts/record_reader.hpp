#pragma once

// The one strict reader of the account stores and the routing file. A store is a
// credential document that the program wrote itself: anything it would not have
// written (a key given twice, a signed or fractional count, a value of another
// type) makes the whole file unreadable rather than half-read. A record may be
// given as an object or as an array of its values in field order.
//
// Failures carry a short detail for diagnostics only; the opening of the stores
// replaces it with the store's own message.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace qv::accounts {

// How a document treats a key given twice in one object.
enum class RepeatedKeys {
  refused,
  // Only the routing file's outer object: a later platform entry replaces an
  // earlier one; inside the entries a repeated key is still refused.
  top_level_replaces,
};

// One whole JSON value followed only by white space.
std::expected<boost::json::value, std::string> parse_store_document(std::string_view text,
                                                                    RepeatedKeys repeated = RepeatedKeys::refused);

struct FieldSpec {
  std::string_view name;
  bool required = true;
};

// The values of one record by field position: from an object by name (keys not
// listed are ignored), or from an array by position (trailing optional fields may
// be left off). A missing optional field reads as nullptr.
class RecordFields {
 public:
  static std::expected<RecordFields, std::string> read(const boost::json::value& record,
                                                       std::span<const FieldSpec> fields);

  const boost::json::value* operator[](std::size_t index) const { return values_[index]; }

 private:
  std::vector<const boost::json::value*> values_;
};

// Reads a record's fields in field order into their destinations. The first
// failure is kept and later reads do nothing; an absent optional field leaves
// its destination at the default.
class FieldWalk {
 public:
  explicit FieldWalk(const RecordFields& fields) : fields_(fields) {}

  void text(std::string_view name, std::string& into);
  void count(std::string_view name, std::uint64_t& into);
  void flag(std::string_view name, bool& into);
  void texts(std::string_view name, std::vector<std::string>& into);
  void any(boost::json::value& into);

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  template <typename T, typename Read>
  void step(std::string_view name, T& into, Read read);

  const RecordFields& fields_;
  std::size_t index_ = 0;
  std::string error_;
};

// Field readers. `value` must not be null here: the caller decides what an
// absent optional field means.
std::expected<std::string, std::string> read_text(const boost::json::value& value, std::string_view field);
// A JSON integer without sign, fraction or exponent that fits in 64 bits.
std::expected<std::uint64_t, std::string> read_unsigned(const boost::json::value& value, std::string_view field);
std::expected<bool, std::string> read_bool(const boost::json::value& value, std::string_view field);
std::expected<std::vector<std::string>, std::string> read_text_list(const boost::json::value& value,
                                                                    std::string_view field);

// A whole store file: one array of records, each read by `read_one`.
template <typename Record, typename ReadOne>
std::expected<std::vector<Record>, std::string> read_record_list(std::string_view text, ReadOne&& read_one) {
  auto document = parse_store_document(text);
  if (!document) return std::unexpected(document.error());
  if (!document->is_array()) return std::unexpected(std::string("the store is not an array of records"));
  std::vector<Record> records;
  records.reserve(document->get_array().size());
  for (const auto& element : document->get_array()) {
    auto record = read_one(element);
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace qv::accounts
