#pragma once

// A TOML document that the program edits in place. Client configuration files belong
// to the user: every byte that an edit does not touch (comments, blank lines, key
// order, quoting, spacing, line endings) is printed back exactly as it was read.
//
// The document keeps the file as a concrete syntax tree (sections, lines, values
// with the text around them) and, beside it, a logical view of tables and keys that
// is rebuilt after every edit. Views handed out by `get` stay valid until the next
// edit of the document. The reader is toml_parser, the edits are toml_editor, and
// the layout they share is toml_layout.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace qv::core {

using TomlPath = std::vector<std::string>;

enum class TomlValueKind {
  string,
  integer,
  floating,
  boolean,
  offset_datetime,
  local_datetime,
  local_date,
  local_time,
  array,
  inline_table,
};

class TomlValue;

// The text around a value: before it (spaces; inside arrays also line breaks and
// comments) and after it (spaces and a trailing comment).
struct TomlDecor {
  std::string prefix;
  std::string suffix;
};

struct TomlKeyText {
  TomlPath names;   // decoded parts, outermost first
  std::string raw;  // as written, quotes and inner spaces included
};

struct TomlInlineEntry;

class TomlValue {
 public:
  // Values built by the program get the default layout of their kind.
  static TomlValue string(std::string_view text);
  static TomlValue integer(std::int64_t number);
  static TomlValue floating(double number);
  static TomlValue boolean(bool flag);
  // JSON null has no TOML form and gives nothing; objects become inline tables.
  static std::optional<TomlValue> from_json(const boost::json::value& value);
  // Any single TOML value written as in a file, e.g. a date-time "1979-05-27T07:32:00Z".
  static std::expected<TomlValue, std::string> parse(std::string_view text);

  TomlValueKind kind() const { return kind_; }
  bool is_datetime() const;
  // Decoded contents; each is meaningful only for its own kind.
  const std::string& as_string() const { return text_; }
  std::int64_t as_integer() const { return integer_; }
  double as_float() const { return float_; }
  bool as_bool() const { return flag_; }
  // A date-time as TOML writes it: "T" between date and time, "Z" for UTC.
  std::string datetime_text() const;
  const std::vector<TomlValue>& elements() const { return elements_; }
  const std::vector<TomlInlineEntry>& entries() const { return entries_; }

  const TomlDecor& decor() const { return decor_; }
  TomlDecor& decor() { return decor_; }
  // The value's own text, without its decor.
  std::string body_text() const;
  void print(std::string& out) const;

 private:
  friend class TomlParser;
  friend class TomlIndexer;
  friend struct TomlEditor;

  TomlValueKind kind_ = TomlValueKind::string;
  std::string raw_;  // scalar text as written
  std::string text_;
  std::int64_t integer_ = 0;
  double float_ = 0;
  bool flag_ = false;
  std::vector<TomlValue> elements_;
  std::vector<TomlInlineEntry> entries_;
  bool trailing_comma_ = false;
  std::string trailing_;  // before the closing bracket or brace
  TomlDecor decor_;
};

struct TomlInlineEntry {
  TomlDecor key_decor;
  TomlKeyText key;
  TomlValue value;
};

// One node of the logical view: a value (an inline table also has members), a table
// or an array of tables.
class TomlItem {
 public:
  enum class Kind { value, table, array_of_tables };

  Kind kind() const { return kind_; }
  bool is_value() const { return kind_ == Kind::value; }
  bool is_table() const { return kind_ == Kind::table; }
  bool is_inline_table() const;
  bool is_table_like() const { return is_table() || is_inline_table(); }
  const TomlValue* value() const { return value_; }
  // Members of a table or inline table in document order.
  const std::vector<std::pair<std::string, std::unique_ptr<TomlItem>>>& members() const { return members_; }
  const TomlItem* get(std::string_view key) const;
  const std::vector<std::unique_ptr<TomlItem>>& tables() const { return tables_; }

 private:
  friend class TomlIndexer;
  friend struct TomlEditor;

  Kind kind_ = Kind::table;
  TomlValue* value_ = nullptr;
  std::vector<std::pair<std::string, std::unique_ptr<TomlItem>>> members_;
  std::vector<std::unique_ptr<TomlItem>> tables_;
  // Where the table's own keys are written, so that new keys land beside them.
  enum class Origin { implicit, header, dotted, inline_table } origin_ = Origin::implicit;
  int section_ = -1;                    // header and dotted tables
  TomlValue* container_ = nullptr;      // inline tables and tables dotted inside them
  TomlPath prefix_;                     // dotted tables: the key parts below the container
  TomlPath path_;                       // full path from the root
  bool static_array_ = false;
};

struct TomlLayout;

class TomlDocument {
 public:
  static std::expected<TomlDocument, std::string> parse(std::string_view text);

  TomlDocument();
  TomlDocument(const TomlDocument& other);
  TomlDocument& operator=(const TomlDocument& other);
  TomlDocument(TomlDocument&&) noexcept;
  TomlDocument& operator=(TomlDocument&&) noexcept;
  ~TomlDocument();

  std::string print() const;
  const TomlItem& root() const;
  // Looks each key up in a table or inline table; anything else on the way gives null.
  const TomlItem* get(const TomlPath& path) const;

  // Sets the value at the path. An existing value keeps its decor (spaces, trailing
  // comment) and only its text changes; a new key is appended after the last key of
  // its table, and a missing table gets its own header. Fails when a key on the way
  // holds something other than a table.
  std::expected<void, std::string> set(const TomlPath& path, TomlValue value);
  // Makes sure a table exists at the path, written with its own header when new.
  std::expected<void, std::string> ensure_table(const TomlPath& path);
  // Removes a key: a key line goes with its line break, an inline-table member with
  // its comma, a table with its header and its sub-tables. False when absent.
  bool remove(const TomlPath& path);
  // As remove, for a table written under its own header: the comments just above
  // the header and after it on its line move to the end of the document instead
  // of going with the table, so that nothing the user wrote is lost.
  bool remove_table_keeping_comments(const TomlPath& path);

 private:
  friend struct TomlEditor;
  std::unique_ptr<TomlLayout> layout_;
};

// A key as it must be written: bare when it can be, quoted otherwise.
std::string toml_key_text(std::string_view name);

}  // namespace qv::core
