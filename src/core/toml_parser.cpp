/*
 * Reads TOML text in two passes. TomlParser moves one cursor over the text and fills the sections,
 * keeping spaces, comments and raw spellings next to the decoded values so that the text can be
 * printed again. TomlIndexer then walks those sections in order, builds the tree of TomlItem nodes
 * and rejects keys and tables that clash. The tree points into the values held by the sections, so
 * it has to be rebuilt once they move. Both passes report errors by throwing TomlFailure, which
 * read_toml_layout and read_toml_value turn into an error string.
 */
#include "core/toml_parser.hpp"

#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/messages.hpp"
#include "core/utf8.hpp"

namespace qv::core {

namespace {

// Bounds the recursion through nested arrays and inline tables. An outermost value has depth 0 and
// the test is depth > kMaxDepth, so depth 128 still passes and 129 is refused.
constexpr int kMaxDepth = 128;

// Thrown by both passes and caught in the two read functions at the end. The message pointer is
// borrowed, so the text behind it must outlive the throw.
struct TomlFailure {
  const char* message;
  int line;
};

std::string failure_text(const TomlFailure& failure) {
  return fmt::format("{}{}{}{}", failure.message, msg::kTomlLineBefore, failure.line, msg::kTomlLineAfter);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Encodes one code point in one to four bytes: the lead byte marks the length and each following
// byte carries six bits. For 0xe9 the second branch gives 0xc3 0xa9. The caller must have ruled
// out surrogates and values above 0x10ffff, as read_hex does.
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

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

// ---------------------------------------------------------------------------

class TomlParser {
 public:
  // Keeps only a view, so the text must outlive the parser. What goes into the layout is copied
  // into strings.
  explicit TomlParser(std::string_view text) : text_(text) {}

  // Expects a layout without sections, because the section added first is the root and TomlIndexer
  // treats index 0 as such. Each turn of the loop consumes one blank or comment line, one header,
  // or one entry, whose value may span several lines.
  void parse_document(TomlLayout& doc) {
    doc.sections.emplace_back();
    bool newline_seen = false;
    while (pos_ < text_.size()) {
      // Taken before anything is consumed, since a multi-line value moves line_ on while the entry
      // keeps the number of its first line.
      int line_no = line_;
      std::size_t start = pos_;
      skip_spaces();
      if (at_line_end() || peek() == '#') {
        TomlLine line;
        line.line_no = line_no;
        skip_comment();
        // The slice begins at start, before the skipped spaces, so the indentation of a comment is
        // kept as well.
        line.text = std::string(text_.substr(start, pos_ - start));
        line.newline = read_newline();
        doc.sections.back().lines.push_back(std::move(line));
      } else if (peek() == '[') {
        TomlSection section;
        section.header = true;
        section.line_no = line_no;
        ++pos_;
        // The two opening brackets must touch: in "[ [a]]" the second one is not seen here and
        // then fails as a key.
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
        // The header is kept as written, including its indentation and comment, while path holds
        // the decoded names used for look-ups.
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
        // Whatever follows the value on its last line becomes its suffix. For "a = 1  # x" the
        // prefix is one space and the suffix is "  # x".
        std::size_t tail = pos_;
        skip_spaces();
        skip_comment();
        line.value.decor_.suffix = std::string(text_.substr(tail, pos_ - tail));
        if (!at_line_end()) fail(msg::kTomlInvalid);
        line.newline = read_newline();
        doc.sections.back().lines.push_back(std::move(line));
      }
      // The first line break found decides doc.newline for the whole document, even if later lines
      // differ. Text without any line break leaves the default "\n".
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
    // Nothing may follow the value, not even a space or a line break.
    if (pos_ != text_.size()) fail(msg::kTomlInvalid);
    return value;
  }

 private:
  [[noreturn]] void fail(const char* message) { throw TomlFailure{message, line_}; }

  // Returns '\0' past the end, which looks the same as a NUL byte in the text. Where that
  // difference matters, callers also ask at_end.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool at_end() const { return pos_ >= text_.size(); }
  // A carriage return counts as a line end only when a line feed follows it.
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

  // Stops in front of the line break and leaves it for read_newline. A lone carriage return is no
  // line end, so it is refused here as a control character.
  void skip_comment() {
    if (peek() != '#' || at_end()) return;
    while (!at_line_end()) {
      unsigned char c = static_cast<unsigned char>(peek());
      if (is_control(c)) fail(msg::kTomlInvalid);
      ++pos_;
    }
  }

  // Returns the break as written, so mixed line endings survive. At the end of the text it returns
  // an empty string, and at anything else it fails, which is how stray text after a header is
  // refused.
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
        // A carriage return without a line feed also comes here, and read_newline then fails on
        // it.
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
      // Spaces are skipped only to look for a dot. Without one the cursor goes back, so "a . b  ="
      // gives the raw text "a . b" and leaves the two spaces to key_suffix.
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
      // Without this test, three quotes would read as an empty key followed by a stray quote. An
      // empty key written with two quotes is accepted.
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

  // Reads exactly the given number of digits. Eight hex digits fill 32 bits, so cp cannot overflow
  // before the range test.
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
    // Surrogates and values above 0x10ffff are not Unicode scalar values and have no valid UTF-8
    // form.
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) fail(msg::kTomlBadString);
    return cp;
  }

  // Called with the cursor on the backslash; leaves it after the whole escape and appends the
  // decoded text to out.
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
      // This also refuses a line break inside a single-line string. is_control lets a tab through.
      if (is_control(static_cast<unsigned char>(c))) fail(msg::kTomlBadString);
      out += c;
      ++pos_;
    }
  }

  // There are no escapes here, so the content is one unchanged slice and a backslash stands for
  // itself.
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
    // Counts the quotes at the cursor. Three to five end the string and all but the last three
    // belong to the text: four quotes after a give a followed by one quote. With fewer than three
    // nothing is consumed, and the caller adds the quote as ordinary text.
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
    // A line break right after the opening delimiter is not part of the string, but it is still
    // counted in line_.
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
        // Spaces between the backslash and the break are allowed. If no break follows, the
        // backslash starts an ordinary escape.
        bool at_break = probe < text_.size() &&
                        (text_[probe] == '\n' || (text_[probe] == '\r' && probe + 1 < text_.size() &&
                                                  text_[probe + 1] == '\n'));
        if (at_break) {
          pos_ = probe;
          // Swallows any number of blank lines and the indentation of the next text line, so a
          // backslash after a and an indented b on a later line give "ab".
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

  // Picks the reader from the first character. Strings and scalars store their source spelling in
  // raw_, while arrays and inline tables keep their layout in the pieces they are made of.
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
      // The space is read before it is known what follows: before ']' it becomes trailing_,
      // otherwise the prefix of the next element. In "[1, 2, ]" the last space goes to trailing_
      // and trailing_comma_ is set; in "[ ]" it stays false because there are no elements.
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
    // Between the parts of an inline table only spaces and tabs are read, so a line break there
    // fails. A value inside it, such as an array, may still span lines.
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
        // After a comma the loop goes straight to parse_key, so "{a = 1,}" fails at the brace.
        // Only a table with no entries may close without a key.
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
    // Reached when a delimiter stands where the value should be, as in "a = # x".
    if (token.empty()) fail(msg::kTomlInvalid);
    value.raw_ = std::string(token);
    if (token == "true" || token == "false") {
      value.kind_ = TomlValueKind::boolean;
      value.flag_ = token == "true";
      return;
    }
    // A colon at index 2 marks a time. Seconds are required, so 12:30 comes here and fails as a
    // bad time instead of a bad number.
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

  // Returns -1 when the two characters are not digits or lie beyond the end, so callers may probe
  // short text before checking its length.
  static int two_digits(std::string_view s, std::size_t at) {
    if (at + 2 > s.size() || !is_digit(s[at]) || !is_digit(s[at + 1])) return -1;
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
  }

  // HH:MM:SS with an optional fraction; `whole` means nothing may follow.
  static std::size_t time_length(std::string_view s) {
    int hour = two_digits(s, 0), minute = two_digits(s, 3), second = two_digits(s, 6);
    // Second 60 is accepted because RFC 3339 allows for leap seconds. Zero stands for failure,
    // since a valid time is at least eight characters long.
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
      // A dot needs at least one digit after it: "07:32:00.5" has length 10, "07:32:00." gives 0.
      if (digits == 0) return 0;
    }
    return length;
  }

  static bool valid_time(std::string_view s, bool whole) {
    std::size_t length = time_length(s);
    return length != 0 && (!whole || length == s.size());
  }

  // The caller passes at least ten characters, which makes token[7] valid. Only the kind is stored
  // here, as the text itself is already in raw_.
  void parse_datetime(TomlValue& value, std::string_view token) {
    int year_hi = two_digits(token, 0), year_lo = two_digits(token, 2);
    int month = two_digits(token, 5), day = two_digits(token, 8);
    if (year_hi < 0 || year_lo < 0 || token[7] != '-' || month < 1 || month > 12 || day < 1) {
      fail(msg::kTomlBadDatetime);
    }
    int year = year_hi * 100 + year_lo;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February gets a 29th day in leap years, so 2024-02-29 passes and 2023-02-29 fails.
    int days = kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
    if (day > days) fail(msg::kTomlBadDatetime);
    if (token.size() == 10) {
      value.kind_ = TomlValueKind::local_date;
      return;
    }
    char sep = token[10];
    if (sep != 'T' && sep != 't' && sep != ' ') fail(msg::kTomlBadDatetime);
    std::string_view rest = token.substr(11);
    // The time may be followed by an offset, so only its length is taken here and the remainder
    // decides between a local and an offset date-time.
    std::size_t length = time_length(rest);
    if (length == 0) fail(msg::kTomlBadDatetime);
    std::string_view offset = rest.substr(length);
    if (offset.empty()) {
      value.kind_ = TomlValueKind::local_datetime;
      return;
    }
    value.kind_ = TomlValueKind::offset_datetime;
    if (offset == "Z" || offset == "z") return;
    // Both calls are harmless on a short offset because two_digits checks the length. The accepted
    // form is six characters, such as +05:30.
    int off_hour = two_digits(offset, 1), off_minute = two_digits(offset, 4);
    if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':' || off_hour < 0 ||
        off_hour > 23 || off_minute < 0 || off_minute > 59) {
      fail(msg::kTomlBadDatetime);
    }
  }

  // Digits of the given base with single underscores only between digits.
  static bool digits_with_underscores(std::string_view s, int base, std::string& out) {
    // Appends to out without clearing it, which lets parse_number put a sign in first. "1_000"
    // appends 1000, while "_1", "1__0" and "1_" return false; out may then hold part of the
    // digits.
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
    // These two words may carry a sign, unlike the prefixed integers below.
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
      // The number is read as unsigned and then held to the signed range, so 0x7fffffffffffffff
      // passes and 0x8000000000000000 fails instead of turning negative.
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
    // Only a minus is copied, because from_chars does not accept a leading plus. Parsing the sign
    // together with the digits lets the lowest 64-bit integer through, whose positive counterpart
    // would not fit.
    std::string clean = negative ? "-" : "";
    if (!digits_with_underscores(int_part, 10, clean)) fail(msg::kTomlBadNumber);
    // A lone 0 is fine, but 007 is refused, and so is 0.5 written as 00.5.
    if (int_part.size() > 1 && int_part[0] == '0') fail(msg::kTomlBadNumber);
    if (int_end == std::string_view::npos) {
      std::int64_t number = 0;
      auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), number);
      if (ec != std::errc() || end != clean.data() + clean.size()) fail(msg::kTomlBadNumber);
      value.kind_ = TomlValueKind::integer;
      value.integer_ = number;
      return;
    }
    // The text is rebuilt without underscores for from_chars: "6.02_2e+23" grows from "6" to
    // "6.022" and then to "6.022e+23". Digits are required on both sides of the dot and in the
    // exponent, so "1." and "1e" fail.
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
    // A number too large for a double, such as 1e400, is an error and does not become infinity.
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
  explicit TomlIndexer(TomlLayout& doc) : doc_(doc) {}

  void build() {
    // The tree is built apart and moved into the layout at the end, so a failure leaves the
    // previous root in place.
    auto root = std::make_unique<TomlItem>();
    root->kind_ = TomlItem::Kind::table;
    root->origin_ = TomlItem::Origin::header;
    root->section_ = 0;
    for (std::size_t s = 0; s < doc_.sections.size(); ++s) {
      auto& section = doc_.sections[s];
      TomlItem* table = s == 0 ? root.get() : open_header(*root, section, static_cast<int>(s));
      for (auto& line : section.lines) {
        if (!line.entry) continue;
        // Rule violations inside an entry are reported at its first line, even when the value
        // spans several.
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

  // The returned pointer stays valid while more members are added, because each item is allocated
  // on its own and owned by a unique_ptr.
  static TomlItem* add_member(TomlItem& table, const std::string& key) {
    auto item = std::make_unique<TomlItem>();
    item->path_ = table.path_;
    item->path_.push_back(key);
    TomlItem* raw = item.get();
    table.members_.emplace_back(key, std::move(item));
    return raw;
  }

  // Walks to the parent of the last name, creating missing tables on the way, and returns the
  // table that the lines of this section belong to.
  TomlItem* open_header(TomlItem& root, TomlSection& section, int s) {
    line_ = section.line_no;
    TomlItem* current = &root;
    for (std::size_t i = 0; i + 1 < section.path.size(); ++i) {
      TomlItem* child = find(*current, section.path[i]);
      if (!child) {
        child = add_member(*current, section.path[i]);
        child->kind_ = TomlItem::Kind::table;
        // An implicit table exists only because a longer header named it. After [a.b], a later [a]
        // may still define it, once.
        child->origin_ = TomlItem::Origin::implicit;
      } else if (child->kind_ == TomlItem::Kind::array_of_tables) {
        if (child->static_array_) fail(msg::kTomlTableRedefined);
        // A header below an array of tables refers to its latest element: after two [[p]] headers,
        // [p.q] adds q to the second. The list is not empty, as the array is created together with
        // its first element.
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
      // From here on the table counts as defined, so a second header with the same path fails the
      // origin test above.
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
    // Each [[name]] header adds a fresh table. All elements share the path of the array, without
    // an index.
    auto element = std::make_unique<TomlItem>();
    element->kind_ = TomlItem::Kind::table;
    element->origin_ = TomlItem::Origin::header;
    element->section_ = s;
    element->path_ = child->path_;
    child->tables_.push_back(std::move(element));
    return child->tables_.back().get();
  }

  // Adds one entry below table, creating a dotted table for each name before the last. container
  // is the inline table the entry is written in, or null for an entry on a line of a section.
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
        // prefix holds the names from the section or inline table down to this child: for b.c.d =
        // 1 under [a], b gets {b} and c gets {b, c}, without a.
        child->prefix_ = prefix;
      } else if (child->kind_ == TomlItem::Kind::value) {
        // A dotted key can extend only tables made by dotted keys in the same section and
        // container. So a.b = 1 and a.c = 2 may follow each other, but after [a.b.c] the entry b.d
        // = 1 under [a] fails, since b came from a header.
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
    // Points at the value inside the layout instead of copying it, so the item is valid only while
    // that line stays where it is.
    item->value_ = &value;
    item->section_ = s;
    item->container_ = container;
    index_value(*item, value, depth);
  }

  // Inline tables get members of their own; inline tables inside arrays are
  // indexed only to check them.
  void index_value(TomlItem& item, TomlValue& value, int depth) {
    if (value.kind_ == TomlValueKind::inline_table) {
      // The item keeps the kind value even though it gets members. That closes it: a later header
      // or dotted key that tries to go through it fails.
      item.origin_ = TomlItem::Origin::inline_table;
      item.container_ = &value;
      for (auto& entry : value.entries_) add_entry(item, item.section_, &value, entry.key.names, entry.value, depth + 1);
    } else if (value.kind_ == TomlValueKind::array) {
      item.static_array_ = true;
      for (auto& element : value.elements_) {
        if (element.kind_ != TomlValueKind::inline_table && element.kind_ != TomlValueKind::array) continue;
        // The scratch item collects the members of this element for the checks and is dropped
        // afterwards. Each element gets its own, so the same key may appear in several elements of
        // one array.
        TomlItem scratch;
        scratch.kind_ = TomlItem::Kind::value;
        scratch.section_ = item.section_;
        index_value(scratch, element, depth + 1);
      }
    }
  }

  TomlLayout& doc_;
  int line_ = 0;
};

// ---------------------------------------------------------------------------

std::expected<void, std::string> read_toml_layout(std::string_view text, TomlLayout& layout) {
  // Checked before parsing, so the parser can work byte by byte: in valid UTF-8 no byte of a
  // multi-byte character equals an ASCII quote, bracket or delimiter.
  if (!is_valid_utf8(text)) return std::unexpected(std::string(msg::kTomlNotUtf8));
  try {
    TomlParser(text).parse_document(layout);
    TomlIndexer(layout).build();
  } catch (const TomlFailure& failure) {
    // The sections read before the failure stay in layout, so a caller should use it only after
    // success.
    return std::unexpected(failure_text(failure));
  }
  return {};
}

std::expected<TomlValue, std::string> read_toml_value(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(std::string(msg::kTomlNotUtf8));
  try {
    TomlParser parser(text);
    TomlValue value = parser.parse_single_value();
    // Inline tables must follow the key rules as much as documents do.
    TomlLayout scratch;
    scratch.sections.emplace_back();
    TomlLine line;
    line.entry = true;
    // Any valid key will do here, since the scratch document has just this one entry and is thrown
    // away.
    line.key = {{"v"}, "v"};
    // The check runs on a copy, so the value returned is not tied to the scratch layout.
    line.value = value;
    scratch.sections.back().lines.push_back(std::move(line));
    TomlIndexer(scratch).build();
    return value;
  } catch (const TomlFailure& failure) {
    return std::unexpected(failure_text(failure));
  }
}

}  // namespace qv::core
