#include "core/toml_document.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/utf8.hpp"

namespace qv::core {

namespace {

constexpr int kMaxDepth = 128;

struct TomlFailure {
  const char* message;
  int line;
};

std::string failure_text(const TomlFailure& failure) {
  return fmt::format("{}{}{}{}", failure.message, msg::kTomlLineBefore, failure.line, msg::kTomlLineAfter);
}

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string join_key(const TomlPath& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += '.';
    out += toml_key_text(name);
  }
  return out;
}

bool starts_with_path(const TomlPath& path, const TomlPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Concrete syntax: the document is a list of sections (the root, then one per
// table header), each a list of lines. A line is either trivia (blank or comment)
// or a key/value entry; an entry's value may span several physical lines.

struct TomlLine {
  bool entry = false;
  std::string text;  // trivia: the whole line without its line break
  std::string indent;
  TomlKeyText key;
  std::string key_suffix;  // between the key and '='
  TomlValue value;         // decor: spaces after '=', then spaces and comment
  std::string newline;     // "\n", "\r\n", or "" at the end of the file
  int line_no = 0;
};

struct TomlSection {
  bool header = false;
  bool array = false;
  std::string head_raw;  // the header line as written, without its line break
  TomlPath path;
  std::string newline;
  int line_no = 0;
  std::vector<TomlLine> lines;
};

struct TomlDocument::Impl {
  std::vector<TomlSection> sections;
  std::unique_ptr<TomlItem> root;
  std::string newline = "\n";
};

// ---------------------------------------------------------------------------

class TomlParser {
 public:
  explicit TomlParser(std::string_view text) : text_(text) {}

  void parse_document(TomlDocument::Impl& doc) {
    doc.sections.emplace_back();
    bool newline_seen = false;
    while (pos_ < text_.size()) {
      int line_no = line_;
      std::size_t start = pos_;
      skip_spaces();
      if (at_line_end() || peek() == '#') {
        TomlLine line;
        line.line_no = line_no;
        skip_comment();
        line.text = std::string(text_.substr(start, pos_ - start));
        line.newline = read_newline();
        doc.sections.back().lines.push_back(std::move(line));
      } else if (peek() == '[') {
        TomlSection section;
        section.header = true;
        section.line_no = line_no;
        ++pos_;
        if (peek() == '[') {
          section.array = true;
          ++pos_;
        }
        skip_spaces();
        section.path = parse_key().names;
        skip_spaces();
        expect(']');
        if (section.array) expect(']');
        skip_spaces();
        skip_comment();
        section.head_raw = std::string(text_.substr(start, pos_ - start));
        section.newline = read_newline();
        doc.sections.push_back(std::move(section));
      } else {
        TomlLine line;
        line.entry = true;
        line.line_no = line_no;
        line.indent = std::string(text_.substr(start, pos_ - start));
        line.key = parse_key();
        line.key_suffix = read_spaces();
        expect('=');
        line.value.decor_.prefix = read_spaces();
        parse_value_into(line.value, 0);
        std::size_t tail = pos_;
        skip_spaces();
        skip_comment();
        line.value.decor_.suffix = std::string(text_.substr(tail, pos_ - tail));
        if (!at_line_end()) fail(msg::kTomlInvalid);
        line.newline = read_newline();
        doc.sections.back().lines.push_back(std::move(line));
      }
      if (!newline_seen) {
        auto& sec = doc.sections.back();
        const std::string& nl = sec.lines.empty() ? sec.newline : sec.lines.back().newline;
        if (!nl.empty()) {
          doc.newline = nl;
          newline_seen = true;
        }
      }
    }
  }

  // A lone value, as the program writes it from its own text.
  TomlValue parse_single_value() {
    TomlValue value;
    parse_value_into(value, 0);
    if (pos_ != text_.size()) fail(msg::kTomlInvalid);
    return value;
  }

 private:
  [[noreturn]] void fail(const char* message) { throw TomlFailure{message, line_}; }

  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool at_end() const { return pos_ >= text_.size(); }
  bool at_line_end() const { return at_end() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  bool starts(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

  void expect(char c) {
    if (peek() != c || at_end()) fail(msg::kTomlInvalid);
    ++pos_;
  }

  void skip_spaces() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }

  std::string read_spaces() {
    std::size_t start = pos_;
    skip_spaces();
    return std::string(text_.substr(start, pos_ - start));
  }

  void skip_comment() {
    if (peek() != '#' || at_end()) return;
    while (!at_line_end()) {
      unsigned char c = static_cast<unsigned char>(peek());
      if (is_control(c)) fail(msg::kTomlInvalid);
      ++pos_;
    }
  }

  std::string read_newline() {
    if (at_end()) return {};
    if (peek() == '\n') {
      ++pos_;
      ++line_;
      return "\n";
    }
    if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
      ++line_;
      return "\r\n";
    }
    fail(msg::kTomlInvalid);
  }

  // Spaces, line breaks and comments between array elements.
  std::string read_array_space() {
    std::size_t start = pos_;
    for (;;) {
      skip_spaces();
      if (peek() == '#' && !at_end()) {
        skip_comment();
      } else if (!at_end() && (peek() == '\n' || peek() == '\r')) {
        read_newline();
      } else {
        break;
      }
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  TomlKeyText parse_key() {
    TomlKeyText key;
    std::size_t start = pos_;
    for (;;) {
      key.names.push_back(parse_simple_key());
      std::size_t after = pos_;
      skip_spaces();
      if (peek() == '.' && !at_end()) {
        ++pos_;
        skip_spaces();
        continue;
      }
      pos_ = after;
      break;
    }
    key.raw = std::string(text_.substr(start, pos_ - start));
    return key;
  }

  std::string parse_simple_key() {
    if (peek() == '"' && !at_end()) {
      if (starts("\"\"\"")) fail(msg::kTomlInvalid);
      return parse_basic_string();
    }
    if (peek() == '\'' && !at_end()) {
      if (starts("'''")) fail(msg::kTomlInvalid);
      return parse_literal_string();
    }
    std::size_t start = pos_;
    while (!at_end() && is_bare_key_char(peek())) ++pos_;
    if (pos_ == start) fail(msg::kTomlInvalid);
    return std::string(text_.substr(start, pos_ - start));
  }

  std::uint32_t read_hex(int digits) {
    std::uint32_t cp = 0;
    for (int i = 0; i < digits; ++i) {
      char c = peek();
      int v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else fail(msg::kTomlBadString);
      cp = cp * 16 + static_cast<std::uint32_t>(v);
      ++pos_;
    }
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) fail(msg::kTomlBadString);
    return cp;
  }

  void read_escape(std::string& out) {
    ++pos_;  // backslash
    char c = peek();
    if (at_end()) fail(msg::kTomlBadString);
    ++pos_;
    switch (c) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u': append_utf8(out, read_hex(4)); break;
      case 'U': append_utf8(out, read_hex(8)); break;
      default: fail(msg::kTomlBadString);
    }
  }

  std::string parse_basic_string() {
    ++pos_;
    std::string out;
    for (;;) {
      if (at_end()) fail(msg::kTomlBadString);
      char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        read_escape(out);
        continue;
      }
      if (is_control(static_cast<unsigned char>(c))) fail(msg::kTomlBadString);
      out += c;
      ++pos_;
    }
  }

  std::string parse_literal_string() {
    ++pos_;
    std::size_t start = pos_;
    for (;;) {
      if (at_end()) fail(msg::kTomlBadString);
      char c = peek();
      if (c == '\'') {
        std::string out(text_.substr(start, pos_ - start));
        ++pos_;
        return out;
      }
      if (is_control(static_cast<unsigned char>(c))) fail(msg::kTomlBadString);
      ++pos_;
    }
  }

  // A line break inside a multi-line string; the decoded text always gets "\n".
  bool take_string_newline(std::string* out) {
    if (peek() == '\n' && !at_end()) {
      ++pos_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
    } else {
      return false;
    }
    ++line_;
    if (out) *out += '\n';
    return true;
  }

  // Up to two quotes may stand right before the closing delimiter.
  bool take_closing(char quote, std::string& out) {
    std::size_t run = 0;
    while (peek(run) == quote && pos_ + run < text_.size()) ++run;
    if (run < 3) return false;
    if (run > 5) fail(msg::kTomlBadString);
    out.append(run - 3, quote);
    pos_ += run;
    return true;
  }

  std::string parse_multiline(char quote) {
    pos_ += 3;
    take_string_newline(nullptr);
    std::string out;
    for (;;) {
      if (at_end()) fail(msg::kTomlBadString);
      char c = peek();
      if (c == quote && take_closing(quote, out)) return out;
      if (take_string_newline(&out)) continue;
      if (quote == '"' && c == '\\') {
        // A backslash at the end of a line joins it with the next non-blank text.
        std::size_t probe = pos_ + 1;
        while (probe < text_.size() && (text_[probe] == ' ' || text_[probe] == '\t')) ++probe;
        bool at_break = probe < text_.size() &&
                        (text_[probe] == '\n' || (text_[probe] == '\r' && probe + 1 < text_.size() &&
                                                  text_[probe + 1] == '\n'));
        if (at_break) {
          pos_ = probe;
          for (;;) {
            skip_spaces();
            if (!take_string_newline(nullptr)) break;
          }
          continue;
        }
        read_escape(out);
        continue;
      }
      if (is_control(static_cast<unsigned char>(c))) fail(msg::kTomlBadString);
      out += c;
      ++pos_;
    }
  }

  void parse_value_into(TomlValue& value, int depth) {
    if (depth > kMaxDepth) fail(msg::kTomlTooDeep);
    if (at_end()) fail(msg::kTomlInvalid);
    std::size_t start = pos_;
    char c = peek();
    if (c == '"' || c == '\'') {
      value.kind_ = TomlValueKind::string;
      if (starts(c == '"' ? "\"\"\"" : "'''")) {
        value.text_ = parse_multiline(c);
      } else {
        value.text_ = c == '"' ? parse_basic_string() : parse_literal_string();
      }
      value.raw_ = std::string(text_.substr(start, pos_ - start));
      return;
    }
    if (c == '[') {
      parse_array(value, depth);
      return;
    }
    if (c == '{') {
      parse_inline_table(value, depth);
      return;
    }
    parse_scalar(value);
  }

  void parse_array(TomlValue& value, int depth) {
    value.kind_ = TomlValueKind::array;
    ++pos_;
    for (;;) {
      std::string before = read_array_space();
      if (peek() == ']' && !at_end()) {
        value.trailing_ = std::move(before);
        value.trailing_comma_ = !value.elements_.empty();
        ++pos_;
        return;
      }
      TomlValue element;
      element.decor_.prefix = std::move(before);
      parse_value_into(element, depth + 1);
      element.decor_.suffix = read_array_space();
      value.elements_.push_back(std::move(element));
      if (peek() == ',' && !at_end()) {
        ++pos_;
        continue;
      }
      expect(']');
      value.trailing_comma_ = false;
      return;
    }
  }

  void parse_inline_table(TomlValue& value, int depth) {
    value.kind_ = TomlValueKind::inline_table;
    ++pos_;
    std::string before = read_spaces();
    if (peek() == '}' && !at_end()) {
      value.trailing_ = std::move(before);
      ++pos_;
      return;
    }
    for (;;) {
      TomlInlineEntry entry;
      entry.key_decor.prefix = std::move(before);
      entry.key = parse_key();
      entry.key_decor.suffix = read_spaces();
      expect('=');
      entry.value.decor_.prefix = read_spaces();
      parse_value_into(entry.value, depth + 1);
      entry.value.decor_.suffix = read_spaces();
      value.entries_.push_back(std::move(entry));
      if (peek() == ',' && !at_end()) {
        ++pos_;
        before = read_spaces();
        continue;
      }
      expect('}');
      return;
    }
  }

  void parse_scalar(TomlValue& value) {
    auto is_delimiter = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ']' || c == '}' || c == '#';
    };
    std::size_t start = pos_;
    while (!at_end() && !is_delimiter(peek())) ++pos_;
    // A date and a time may be separated by one space.
    if (pos_ - start == 10 && text_[start + 4] == '-' && peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) &&
        peek(3) == ':') {
      ++pos_;
      while (!at_end() && !is_delimiter(peek())) ++pos_;
    }
    std::string_view token = text_.substr(start, pos_ - start);
    if (token.empty()) fail(msg::kTomlInvalid);
    value.raw_ = std::string(token);
    if (token == "true" || token == "false") {
      value.kind_ = TomlValueKind::boolean;
      value.flag_ = token == "true";
      return;
    }
    if (token.size() >= 5 && token[2] == ':') {
      value.kind_ = TomlValueKind::local_time;
      if (!valid_time(token, true)) fail(msg::kTomlBadDatetime);
      return;
    }
    if (token.size() >= 10 && is_digit(token[0]) && token[4] == '-') {
      parse_datetime(value, token);
      return;
    }
    parse_number(value, token);
  }

  static int two_digits(std::string_view s, std::size_t at) {
    if (at + 2 > s.size() || !is_digit(s[at]) || !is_digit(s[at + 1])) return -1;
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
  }

  // HH:MM:SS with an optional fraction; `whole` means nothing may follow.
  static std::size_t time_length(std::string_view s) {
    int hour = two_digits(s, 0), minute = two_digits(s, 3), second = two_digits(s, 6);
    if (s.size() < 8 || s[2] != ':' || s[5] != ':' || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 60) {
      return 0;
    }
    std::size_t length = 8;
    if (length < s.size() && s[length] == '.') {
      ++length;
      std::size_t digits = 0;
      while (length < s.size() && is_digit(s[length])) {
        ++length;
        ++digits;
      }
      if (digits == 0) return 0;
    }
    return length;
  }

  static bool valid_time(std::string_view s, bool whole) {
    std::size_t length = time_length(s);
    return length != 0 && (!whole || length == s.size());
  }

  void parse_datetime(TomlValue& value, std::string_view token) {
    int year_hi = two_digits(token, 0), year_lo = two_digits(token, 2);
    int month = two_digits(token, 5), day = two_digits(token, 8);
    if (year_hi < 0 || year_lo < 0 || token[7] != '-' || month < 1 || month > 12 || day < 1) {
      fail(msg::kTomlBadDatetime);
    }
    int year = year_hi * 100 + year_lo;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int days = kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
    if (day > days) fail(msg::kTomlBadDatetime);
    if (token.size() == 10) {
      value.kind_ = TomlValueKind::local_date;
      return;
    }
    char sep = token[10];
    if (sep != 'T' && sep != 't' && sep != ' ') fail(msg::kTomlBadDatetime);
    std::string_view rest = token.substr(11);
    std::size_t length = time_length(rest);
    if (length == 0) fail(msg::kTomlBadDatetime);
    std::string_view offset = rest.substr(length);
    if (offset.empty()) {
      value.kind_ = TomlValueKind::local_datetime;
      return;
    }
    value.kind_ = TomlValueKind::offset_datetime;
    if (offset == "Z" || offset == "z") return;
    int off_hour = two_digits(offset, 1), off_minute = two_digits(offset, 4);
    if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':' || off_hour < 0 ||
        off_hour > 23 || off_minute < 0 || off_minute > 59) {
      fail(msg::kTomlBadDatetime);
    }
  }

  // Digits of the given base with single underscores only between digits.
  static bool digits_with_underscores(std::string_view s, int base, std::string& out) {
    if (s.empty()) return false;
    bool previous_digit = false;
    for (char c : s) {
      if (c == '_') {
        if (!previous_digit) return false;
        previous_digit = false;
        continue;
      }
      bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                           : (c >= '0' && c < static_cast<char>('0' + base));
      if (!ok) return false;
      out += c;
      previous_digit = true;
    }
    return previous_digit;
  }

  void parse_number(TomlValue& value, std::string_view token) {
    bool negative = false;
    bool has_sign = token[0] == '+' || token[0] == '-';
    std::string_view body = token;
    if (has_sign) {
      negative = token[0] == '-';
      body = token.substr(1);
    }
    if (body == "inf" || body == "nan") {
      value.kind_ = TomlValueKind::floating;
      double number = body == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      value.float_ = negative ? -number : number;
      return;
    }
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (has_sign) fail(msg::kTomlBadNumber);
      int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      std::string digits;
      if (!digits_with_underscores(body.substr(2), base, digits)) fail(msg::kTomlBadNumber);
      std::uint64_t number = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number, base);
      if (ec != std::errc() || end != digits.data() + digits.size() ||
          number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        fail(msg::kTomlBadNumber);
      }
      value.kind_ = TomlValueKind::integer;
      value.integer_ = static_cast<std::int64_t>(number);
      return;
    }
    std::size_t int_end = body.find_first_of(".eE");
    std::string_view int_part = body.substr(0, int_end);
    std::string clean = negative ? "-" : "";
    if (!digits_with_underscores(int_part, 10, clean)) fail(msg::kTomlBadNumber);
    if (int_part.size() > 1 && int_part[0] == '0') fail(msg::kTomlBadNumber);
    if (int_end == std::string_view::npos) {
      std::int64_t number = 0;
      auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), number);
      if (ec != std::errc() || end != clean.data() + clean.size()) fail(msg::kTomlBadNumber);
      value.kind_ = TomlValueKind::integer;
      value.integer_ = number;
      return;
    }
    std::string_view rest = body.substr(int_end);
    if (rest[0] == '.') {
      std::size_t frac_end = rest.find_first_of("eE");
      clean += '.';
      if (!digits_with_underscores(rest.substr(1, frac_end == std::string_view::npos ? std::string_view::npos
                                                                                      : frac_end - 1),
                                   10, clean)) {
        fail(msg::kTomlBadNumber);
      }
      rest = frac_end == std::string_view::npos ? std::string_view{} : rest.substr(frac_end);
    }
    if (!rest.empty()) {
      clean += 'e';
      std::string_view exponent = rest.substr(1);
      if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        clean += exponent[0];
        exponent = exponent.substr(1);
      }
      if (!digits_with_underscores(exponent, 10, clean)) fail(msg::kTomlBadNumber);
    }
    double number = 0;
    auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), number);
    if (ec != std::errc() || end != clean.data() + clean.size()) fail(msg::kTomlBadNumber);
    value.kind_ = TomlValueKind::floating;
    value.float_ = number;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

// ---------------------------------------------------------------------------
// The logical view, built from the sections; it enforces the rules on tables:
// no key twice, no table defined twice, dotted keys never reopen a table defined
// elsewhere, inline tables and static arrays are closed.

class TomlIndexer {
 public:
  explicit TomlIndexer(TomlDocument::Impl& doc) : doc_(doc) {}

  void build() {
    auto root = std::make_unique<TomlItem>();
    root->kind_ = TomlItem::Kind::table;
    root->origin_ = TomlItem::Origin::header;
    root->section_ = 0;
    for (std::size_t s = 0; s < doc_.sections.size(); ++s) {
      auto& section = doc_.sections[s];
      TomlItem* table = s == 0 ? root.get() : open_header(*root, section, static_cast<int>(s));
      for (auto& line : section.lines) {
        if (!line.entry) continue;
        line_ = line.line_no;
        add_entry(*table, static_cast<int>(s), nullptr, line.key.names, line.value, 0);
      }
    }
    doc_.root = std::move(root);
  }

 private:
  [[noreturn]] void fail(const char* message) { throw TomlFailure{message, line_}; }

  static TomlItem* find(TomlItem& table, std::string_view key) {
    for (auto& [name, item] : table.members_) {
      if (name == key) return item.get();
    }
    return nullptr;
  }

  static TomlItem* add_member(TomlItem& table, const std::string& key) {
    auto item = std::make_unique<TomlItem>();
    item->path_ = table.path_;
    item->path_.push_back(key);
    TomlItem* raw = item.get();
    table.members_.emplace_back(key, std::move(item));
    return raw;
  }

  TomlItem* open_header(TomlItem& root, TomlSection& section, int s) {
    line_ = section.line_no;
    TomlItem* current = &root;
    for (std::size_t i = 0; i + 1 < section.path.size(); ++i) {
      TomlItem* child = find(*current, section.path[i]);
      if (!child) {
        child = add_member(*current, section.path[i]);
        child->kind_ = TomlItem::Kind::table;
        child->origin_ = TomlItem::Origin::implicit;
      } else if (child->kind_ == TomlItem::Kind::array_of_tables) {
        if (child->static_array_) fail(msg::kTomlTableRedefined);
        child = child->tables_.back().get();
      } else if (child->kind_ != TomlItem::Kind::table) {
        fail(msg::kTomlTableRedefined);
      }
      current = child;
    }
    const std::string& last = section.path.back();
    TomlItem* child = find(*current, last);
    if (!section.array) {
      if (!child) {
        child = add_member(*current, last);
        child->kind_ = TomlItem::Kind::table;
      } else if (child->kind_ != TomlItem::Kind::table || child->origin_ != TomlItem::Origin::implicit) {
        fail(msg::kTomlTableRedefined);
      }
      child->origin_ = TomlItem::Origin::header;
      child->section_ = s;
      return child;
    }
    if (!child) {
      child = add_member(*current, last);
      child->kind_ = TomlItem::Kind::array_of_tables;
    } else if (child->kind_ != TomlItem::Kind::array_of_tables || child->static_array_) {
      fail(msg::kTomlTableRedefined);
    }
    auto element = std::make_unique<TomlItem>();
    element->kind_ = TomlItem::Kind::table;
    element->origin_ = TomlItem::Origin::header;
    element->section_ = s;
    element->path_ = child->path_;
    child->tables_.push_back(std::move(element));
    return child->tables_.back().get();
  }

  void add_entry(TomlItem& table, int s, TomlValue* container, const TomlPath& names, TomlValue& value, int depth) {
    TomlItem* current = &table;
    TomlPath prefix = table.origin_ == TomlItem::Origin::dotted ? table.prefix_ : TomlPath{};
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      prefix.push_back(names[i]);
      TomlItem* child = find(*current, names[i]);
      if (!child) {
        child = add_member(*current, names[i]);
        child->kind_ = TomlItem::Kind::table;
        child->origin_ = TomlItem::Origin::dotted;
        child->section_ = s;
        child->container_ = container;
        child->prefix_ = prefix;
      } else if (child->kind_ == TomlItem::Kind::value) {
        fail(msg::kTomlDuplicateKey);
      } else if (child->kind_ != TomlItem::Kind::table || child->origin_ != TomlItem::Origin::dotted ||
                 child->section_ != s || child->container_ != container) {
        fail(msg::kTomlTableRedefined);
      }
      current = child;
    }
    if (find(*current, names.back())) fail(msg::kTomlDuplicateKey);
    TomlItem* item = add_member(*current, names.back());
    item->kind_ = TomlItem::Kind::value;
    item->value_ = &value;
    item->section_ = s;
    item->container_ = container;
    index_value(*item, value, depth);
  }

  // Inline tables get members of their own; inline tables inside arrays are
  // indexed only to check them.
  void index_value(TomlItem& item, TomlValue& value, int depth) {
    if (value.kind_ == TomlValueKind::inline_table) {
      item.origin_ = TomlItem::Origin::inline_table;
      item.container_ = &value;
      for (auto& entry : value.entries_) add_entry(item, item.section_, &value, entry.key.names, entry.value, depth + 1);
    } else if (value.kind_ == TomlValueKind::array) {
      item.static_array_ = true;
      for (auto& element : value.elements_) {
        if (element.kind_ != TomlValueKind::inline_table && element.kind_ != TomlValueKind::array) continue;
        TomlItem scratch;
        scratch.kind_ = TomlItem::Kind::value;
        scratch.section_ = item.section_;
        index_value(scratch, element, depth + 1);
      }
    }
  }

  TomlDocument::Impl& doc_;
  int line_ = 0;
};

// ---------------------------------------------------------------------------

bool TomlValue::is_datetime() const {
  return kind_ == TomlValueKind::offset_datetime || kind_ == TomlValueKind::local_datetime ||
         kind_ == TomlValueKind::local_date || kind_ == TomlValueKind::local_time;
}

std::string TomlValue::datetime_text() const {
  std::string text = raw_;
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
  value.raw_ = "\"";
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

std::optional<TomlValue> TomlValue::from_json(const boost::json::value& json) {
  switch (json.kind()) {
    case boost::json::kind::null: return std::nullopt;
    case boost::json::kind::bool_: return boolean(json.get_bool());
    case boost::json::kind::int64: return integer(json.get_int64());
    case boost::json::kind::uint64:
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
        if (!value.elements_.empty()) converted->decor_.prefix = " ";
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
        entry.key_decor = {" ", " "};
        converted->decor_.prefix = " ";
        entry.value = std::move(*converted);
        value.entries_.push_back(std::move(entry));
      }
      if (!value.entries_.empty()) value.entries_.back().value.decor_.suffix = " ";
      return value;
    }
  }
  return std::nullopt;
}

std::expected<TomlValue, std::string> TomlValue::parse(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(std::string(msg::kTomlNotUtf8));
  try {
    TomlParser parser(text);
    TomlValue value = parser.parse_single_value();
    // Inline tables must follow the key rules as much as documents do.
    TomlDocument::Impl scratch;
    scratch.sections.emplace_back();
    TomlLine line;
    line.entry = true;
    line.key = {{"v"}, "v"};
    line.value = value;
    scratch.sections.back().lines.push_back(std::move(line));
    TomlIndexer(scratch).build();
    return value;
  } catch (const TomlFailure& failure) {
    return std::unexpected(failure_text(failure));
  }
}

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
  bool bare = !name.empty() && std::all_of(name.begin(), name.end(), is_bare_key_char);
  if (bare) return std::string(name);
  return TomlValue::string(name).body_text();
}

// ---------------------------------------------------------------------------

TomlDocument::TomlDocument() : impl_(std::make_unique<Impl>()) {
  impl_->sections.emplace_back();
  TomlIndexer(*impl_).build();
}

TomlDocument::TomlDocument(const TomlDocument& other) : TomlDocument(*parse(other.print())) {}

TomlDocument& TomlDocument::operator=(const TomlDocument& other) {
  if (this != &other) *this = *parse(other.print());
  return *this;
}

TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

std::expected<TomlDocument, std::string> TomlDocument::parse(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(std::string(msg::kTomlNotUtf8));
  TomlDocument document;
  document.impl_ = std::make_unique<Impl>();
  try {
    TomlParser(text).parse_document(*document.impl_);
    TomlIndexer(*document.impl_).build();
  } catch (const TomlFailure& failure) {
    return std::unexpected(failure_text(failure));
  }
  return document;
}

std::string TomlDocument::print() const {
  std::string out;
  for (const auto& section : impl_->sections) {
    if (section.header) {
      out += section.head_raw;
      out += section.newline;
    }
    for (const auto& line : section.lines) {
      if (line.entry) {
        out += line.indent;
        out += line.key.raw;
        out += line.key_suffix;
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

const TomlItem& TomlDocument::root() const { return *impl_->root; }

const TomlItem* TomlDocument::get(const TomlPath& path) const {
  const TomlItem* current = impl_->root.get();
  for (const auto& key : path) {
    if (!current) return nullptr;
    current = current->get(key);
  }
  return current;
}

// ---------------------------------------------------------------------------
// Edits change the sections in place, then the document is printed and read
// again: the logical view is rebuilt, and an edit that would leave text that does
// not read back is undone.

struct TomlEditor {
  TomlDocument& doc;

  explicit TomlEditor(TomlDocument& d) : doc(d) {}
  // Every commit replaces the document's state, so it is always reached afresh.
  TomlDocument::Impl& impl() { return *doc.impl_; }

  std::expected<void, std::string> commit(const std::string& before) {
    auto reread = TomlDocument::parse(doc.print());
    if (!reread) {
      doc = std::move(*TomlDocument::parse(before));
      return std::unexpected(std::string(msg::kTomlPathNotTable));
    }
    doc = std::move(*reread);
    return {};
  }

  static bool blank(const TomlLine& line) {
    return !line.entry && line.text.find_first_not_of(" \t") == std::string::npos;
  }

  static std::ptrdiff_t last_entry(const TomlSection& section) {
    for (std::size_t i = section.lines.size(); i-- > 0;) {
      if (section.lines[i].entry) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }

  // Where a new key of a section goes: after its last key; in a section without
  // keys, right below its header, or below the heading comment of the file.
  static std::size_t insertion_point(const TomlSection& section, const TomlPath* dotted_prefix) {
    std::ptrdiff_t last = -1;
    if (dotted_prefix) {
      for (std::size_t i = 0; i < section.lines.size(); ++i) {
        const auto& line = section.lines[i];
        if (line.entry && starts_with_path(line.key.names, *dotted_prefix)) last = static_cast<std::ptrdiff_t>(i);
      }
    }
    if (last < 0) last = last_entry(section);
    if (last >= 0) return static_cast<std::size_t>(last) + 1;
    if (section.header) return 0;
    std::size_t i = 0;
    while (i < section.lines.size() && !blank(section.lines[i])) ++i;
    if (i > 0 && i < section.lines.size()) return i + 1;
    return 0;
  }

  void insert_line(std::size_t s, std::size_t at, TomlLine line) {
    auto& section = impl().sections[s];
    line.newline = impl().newline;
    if (at > 0) {
      auto& previous = section.lines[at - 1];
      if (previous.newline.empty()) {
        // Keep a file that did not end with a line break that way.
        line.newline.clear();
        previous.newline = impl().newline;
      }
    } else if (section.header && section.newline.empty()) {
      section.newline = impl().newline;
      line.newline.clear();
    }
    section.lines.insert(section.lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
  }

  void add_line(std::size_t s, const TomlPath& key, TomlValue value, const TomlPath* dotted_prefix) {
    auto& section = impl().sections[s];
    TomlLine line;
    line.entry = true;
    std::ptrdiff_t last = last_entry(section);
    if (last >= 0) line.indent = section.lines[static_cast<std::size_t>(last)].indent;
    line.key.names = key;
    line.key.raw = join_key(key);
    line.key_suffix = " ";
    value.decor_ = {" ", ""};
    line.value = std::move(value);
    insert_line(s, insertion_point(section, dotted_prefix), std::move(line));
  }

  static void add_inline_entry(TomlValue& table, const TomlPath& key, TomlValue value) {
    TomlInlineEntry entry;
    entry.key.names = key;
    entry.key.raw = join_key(key);
    entry.key_decor = {" ", " "};
    value.decor_ = {" ", " "};
    if (!table.entries_.empty()) {
      value.decor_.suffix = table.entries_.back().value.decor_.suffix;
      table.entries_.back().value.decor_.suffix.clear();
    } else {
      table.trailing_.clear();
    }
    entry.value = std::move(value);
    table.entries_.push_back(std::move(entry));
  }

  // Adds a key to a table that is written somewhere (not implicit).
  void add_key(const TomlItem& table, const std::string& name, TomlValue value) {
    TomlPath key = table.origin_ == TomlItem::Origin::dotted ? table.prefix_ : TomlPath{};
    key.push_back(name);
    if (table.container_) {
      add_inline_entry(*table.container_, key, std::move(value));
    } else if (table.origin_ == TomlItem::Origin::dotted) {
      add_line(static_cast<std::size_t>(table.section_), key, std::move(value), &table.prefix_);
    } else {
      add_line(static_cast<std::size_t>(table.section_), key, std::move(value), nullptr);
    }
  }

  // A new header goes after the sections that share the longest leading part of its
  // path, ahead of the blank line and comments that introduce the next header.
  void add_header(const TomlPath& path) {
    std::size_t best = 0, best_length = 0;
    for (std::size_t s = 1; s < impl().sections.size(); ++s) {
      const auto& other = impl().sections[s].path;
      std::size_t common = 0;
      while (common < other.size() && common < path.size() && other[common] == path[common]) ++common;
      if (common > 0 && common >= best_length) {
        best = s;
        best_length = common;
      }
    }
    std::size_t after = best_length > 0 ? best : impl().sections.size() - 1;
    auto& previous = impl().sections[after];
    TomlSection section;
    section.header = true;
    section.path = path;
    section.head_raw = "[" + join_key(path) + "]";
    section.newline = impl().newline;
    // The trailing block from its first blank line on introduces what follows.
    std::size_t keep = static_cast<std::size_t>(last_entry(previous) + 1);
    while (keep < previous.lines.size() && !blank(previous.lines[keep])) ++keep;
    section.lines.assign(std::make_move_iterator(previous.lines.begin() + static_cast<std::ptrdiff_t>(keep)),
                         std::make_move_iterator(previous.lines.end()));
    previous.lines.erase(previous.lines.begin() + static_cast<std::ptrdiff_t>(keep), previous.lines.end());
    bool previous_empty = previous.lines.empty() && !previous.header;
    if (!previous_empty) {
      std::string& nl = previous.lines.empty() ? previous.newline : previous.lines.back().newline;
      if (nl.empty()) nl = impl().newline;
      if (previous.lines.empty() || !blank(previous.lines.back())) {
        TomlLine separator;
        separator.newline = impl().newline;
        previous.lines.push_back(std::move(separator));
      }
    }
    impl().sections.insert(impl().sections.begin() + static_cast<std::ptrdiff_t>(after) + 1, std::move(section));
  }

  void remove_line(std::size_t s, std::size_t at) {
    auto& lines = impl().sections[s].lines;
    if (lines[at].newline.empty() && at > 0) lines[at - 1].newline.clear();
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
  }

  static void remove_inline_entry(TomlValue& table, std::size_t at) {
    auto& entries = table.entries_;
    TomlInlineEntry removed = std::move(entries[at]);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at));
    if (entries.empty()) {
      table.trailing_.clear();
    } else if (at == entries.size()) {
      entries.back().value.decor_.suffix = removed.value.decor_.suffix;
    } else if (at == 0) {
      entries.front().key_decor.prefix = removed.key_decor.prefix;
    }
  }

  void remove_sections_under(const TomlPath& path) {
    for (std::size_t s = impl().sections.size(); s-- > 1;) {
      if (!starts_with_path(impl().sections[s].path, path)) continue;
      auto& section = impl().sections[s];
      auto& previous = impl().sections[s - 1];
      std::size_t keep = static_cast<std::size_t>(last_entry(section) + 1);
      while (keep < section.lines.size() && !blank(section.lines[keep])) ++keep;
      // One blank line between what stays is enough.
      if (keep < section.lines.size() && !previous.lines.empty() && blank(previous.lines.back())) ++keep;
      for (std::size_t i = keep; i < section.lines.size(); ++i) previous.lines.push_back(std::move(section.lines[i]));
      impl().sections.erase(impl().sections.begin() + static_cast<std::ptrdiff_t>(s));
    }
  }

  bool remove(const TomlPath& path) {
    if (path.empty()) return false;
    const TomlItem* item = doc.get(path);
    if (!item) return false;
    TomlPath parent_path(path.begin(), path.end() - 1);
    const TomlItem* parent = doc.get(parent_path);
    TomlPath relative = parent && parent->origin_ == TomlItem::Origin::dotted ? parent->prefix_ : TomlPath{};
    relative.push_back(path.back());
    if (item->container_ && (item->kind_ != TomlItem::Kind::value || item->container_ != item->value_)) {
      // A member written inside an inline table.
      TomlValue& table = *item->container_;
      for (std::size_t i = 0; i < table.entries_.size(); ++i) {
        if (starts_with_path(table.entries_[i].key.names, relative)) {
          remove_inline_entry(table, i);
          --i;
        }
      }
      return true;
    }
    if (item->is_inline_table() && parent && parent->container_) {
      for (std::size_t i = 0; i < parent->container_->entries_.size(); ++i) {
        if (starts_with_path(parent->container_->entries_[i].key.names, relative)) {
          remove_inline_entry(*parent->container_, i);
          --i;
        }
      }
      return true;
    }
    if (item->kind_ == TomlItem::Kind::value || item->origin_ == TomlItem::Origin::dotted) {
      auto& lines = impl().sections[static_cast<std::size_t>(item->section_)].lines;
      for (std::size_t i = lines.size(); i-- > 0;) {
        if (lines[i].entry && starts_with_path(lines[i].key.names, relative)) {
          remove_line(static_cast<std::size_t>(item->section_), i);
        }
      }
    }
    if (item->kind_ != TomlItem::Kind::value) remove_sections_under(path);
    return true;
  }

  // Walks to the table at the path, creating what is missing; gives its path
  // once it is written somewhere (a header, dotted keys or an inline table).
  std::expected<void, std::string> ensure_table(const TomlPath& path) {
    // Each level needs at most two steps (a header for an implied table, then its
    // own); more would mean the edit does not take.
    std::size_t steps_left = 2 * path.size() + 2;
    for (std::size_t depth = 0; depth <= path.size(); ++depth) {
      if (steps_left-- == 0) return std::unexpected(std::string(msg::kTomlPathNotTable));
      std::string before = doc.print();
      TomlPath partial(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
      const TomlItem* item = doc.get(partial);
      bool final_level = depth == path.size();
      if (item && item->kind_ == TomlItem::Kind::table &&
          (item->origin_ != TomlItem::Origin::implicit || !final_level)) {
        continue;
      }
      if (item && item->is_inline_table()) continue;
      if (item && item->kind_ == TomlItem::Kind::table) {
        // Implicit (only its sub-tables have headers): give it its own header.
        add_header(partial);
      } else if (item) {
        return std::unexpected(std::string(msg::kTomlPathNotTable));
      } else {
        TomlPath parent_path(partial.begin(), partial.end() - 1);
        const TomlItem* parent = doc.get(parent_path);
        if (parent->container_) {
          TomlValue empty;
          empty.kind_ = TomlValueKind::inline_table;
          add_key(*parent, partial.back(), std::move(empty));
        } else {
          add_header(path);
        }
      }
      if (auto done = commit(before); !done) return done;
      --depth;
    }
    return {};
  }
};

std::expected<void, std::string> TomlDocument::ensure_table(const TomlPath& path) {
  std::string before = print();
  auto done = TomlEditor(*this).ensure_table(path);
  if (!done) *this = std::move(*parse(before));
  return done;
}

std::expected<void, std::string> TomlDocument::set(const TomlPath& path, TomlValue value) {
  if (path.empty()) return std::unexpected(std::string(msg::kTomlEmptyKeyPath));
  std::string before = print();
  TomlPath table_path(path.begin(), path.end() - 1);
  if (auto done = ensure_table(table_path); !done) return done;
  const TomlItem* existing = get(path);
  if (existing && existing->kind_ == TomlItem::Kind::value) {
    value.decor_ = existing->value_->decor_;
    *existing->value_ = std::move(value);
  } else {
    if (existing) {
      TomlEditor(*this).remove(path);
      if (auto done = TomlEditor(*this).commit(before); !done) return done;
      if (auto done = ensure_table(table_path); !done) {
        *this = std::move(*parse(before));
        return done;
      }
    }
    TomlEditor(*this).add_key(*get(table_path), path.back(), std::move(value));
  }
  auto done = TomlEditor(*this).commit(before);
  return done;
}

bool TomlDocument::remove(const TomlPath& path) {
  std::string before = print();
  if (!TomlEditor(*this).remove(path)) return false;
  return TomlEditor(*this).commit(before).has_value();
}

}  // namespace qv::core
