#include "core/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>

#include "core/json_events.hpp"
#include "core/json_string.hpp"
#include "core/messages.hpp"
#include "core/utf8.hpp"

namespace qv::core {
namespace json = boost::json;

namespace {

// Parser handler that builds nothing and only notices a key repeated within one object.
class DuplicateKeyFinder : public JsonEventSink {
 public:
  bool found = false;

  bool on_object_begin(json::error_code&) {
    objects_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    objects_.pop_back();
    return true;
  }
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code& ec) {
    key_.append(part.data(), part.size());
    bool inserted = objects_.back().insert(std::move(key_)).second;
    key_.clear();
    if (!inserted) {
      found = true;
      ec = json::error::syntax;
      return false;
    }
    return true;
  }

 private:
  std::vector<std::unordered_set<std::string>> objects_;
  std::string key_;
};

// Parser handler that keeps the top object's member names and its "type" text.
class OutlineTaker : public JsonEventSink {
 public:
  JsonOutline outline;

  bool on_object_begin(json::error_code&) {
    enter();
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    enter();
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ == 1) {
      key_.append(part.data(), part.size());
      in_type_ = key_ == "type";
      if (in_type_) {
        outline.type_repeated = outline.type_repeated || seen_type_;
        seen_type_ = true;
        outline.type.clear();
      }
      outline.keys.push_back(std::move(key_));
      key_.clear();
    }
    return true;
  }
  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ == 1 && in_type_) outline.type.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ == 1 && in_type_) outline.type.append(part.data(), part.size());
    in_type_ = false;
    return true;
  }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar(); }
  bool on_bool(bool, json::error_code&) { return scalar(); }
  bool on_null(json::error_code&) { return scalar(); }

 private:
  void enter() {
    // A "type" that is no text leaves none.
    if (depth_ == 1 && in_type_) outline.type.clear();
    in_type_ = false;
    ++depth_;
  }
  bool scalar() {
    if (depth_ == 1 && in_type_) outline.type.clear();
    in_type_ = false;
    return true;
  }

  int depth_ = 0;
  bool in_type_ = false;
  bool seen_type_ = false;
  std::string key_;
};

std::string parse_error_text(const json::error_code& ec, std::string_view text) {
  if (ec == json::error::too_deep) return msg::kJsonTooDeep;
  // The parser reports bad UTF-8 as plain bad syntax; tell the two apart only on failure.
  if (!is_valid_utf8(text)) return msg::kJsonInvalidUtf8;
  return msg::kJsonInvalid;
}

json::parse_options options_for(const JsonLimits& limits) {
  json::parse_options options;
  options.max_depth = limits.max_depth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  return options;
}

#if !defined(__SSE2__)
// Whether any of the eight bytes of `word` must be escaped in a JSON string: a
// control character, a quotation mark or a backslash.
bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t value) { return ((value - kOnes) & ~value & kHighs) != 0; };
  const bool control = ((word - kOnes * 0x20) & ~word & kHighs) != 0;
  return control || has_zero(word ^ (kOnes * '"')) || has_zero(word ^ (kOnes * '\\'));
}

bool byte_needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The length of the longest start of `text` that needs no escaping, looked at
// eight bytes at a time: texts are mostly plain.
std::size_t plain_prefix(const char* data, std::size_t size) {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    if (word_needs_escape(word)) break;
  }
  while (i < size && !byte_needs_escape(static_cast<unsigned char>(data[i]))) ++i;
  return i;
}
#endif

// The escape of one byte that needs it, into `to`; its length.
std::size_t write_escape(char* to, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  to[0] = '\\';
  // Texts of code escape a byte every line or so: the short escapes come first.
  switch (c) {
    case '"': to[1] = '"'; return 2;
    case '\\': to[1] = '\\'; return 2;
    case '\b': to[1] = 'b'; return 2;
    case '\f': to[1] = 'f'; return 2;
    case '\n': to[1] = 'n'; return 2;
    case '\r': to[1] = 'r'; return 2;
    case '\t': to[1] = 't'; return 2;
    default: {
      const char rest[] = {'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      std::memcpy(to + 1, rest, sizeof rest);
      return 6;
    }
  }
}

#if defined(__SSE2__)
// The bytes of a sixteen-byte piece that need escaping, one bit each.
unsigned escape_mask(__m128i chunk) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  // Unsigned: the bytes of UTF-8 sequences are above 0x7F and need nothing.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, last_control), chunk);
  const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, special)));
}
#endif

void append_escaped(std::string& out, std::string_view text) {
  const char* data = text.data();
  const std::size_t size = text.size();
#if defined(__SSE2__)
  // The text is written into room made beforehand, sixteen bytes at a time, plain
  // or not: a piece is stored whole and the write position moves past its plain
  // start only. The room holds the rest of the text as it is, a whole piece
  // beyond it and the closing quote; escapes ask for more, a round at a time.
  constexpr std::size_t kOverrun = 16 + 1;
  std::size_t i = 0;
  bool opened = false;
  bool closed = false;
  std::size_t extra = 0;
  while (!closed) {
    const std::size_t start = out.size();
    std::size_t room = start + 1 + (size - i) + kOverrun + extra;
    // Growing as a string grows: appending text after text never copies what was
    // written before more than that.
    if (room > out.capacity()) out.reserve(std::max(room, 2 * out.capacity()));
    // The room the string has is written into too: a caller that made room for the
    // escaped text gets its escapes in this round, where another round would ask
    // for a little more than that room and double it (a 16 MB text held in 35 MB).
    room = std::max(room, out.capacity());
    out.resize_and_overwrite(room, [&](char* to, std::size_t end) {
      std::size_t w = start;
      if (!opened) to[w++] = '"';
      opened = true;
      while (i < size) {
        const std::size_t rest = size - i;
        __m128i chunk;
        unsigned mask;
        std::size_t span = 16;
        if (rest >= 16) {
          chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
          mask = escape_mask(chunk);
        } else {
          alignas(16) char tail[16] = {};
          std::memcpy(tail, data + i, rest);
          chunk = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
          mask = escape_mask(chunk) & ((1u << rest) - 1);
          span = rest;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + w), chunk);
        if (mask == 0) {
          i += span;
          w += span;
          continue;
        }
        const std::size_t plain = static_cast<std::size_t>(std::countr_zero(mask));
        i += plain;
        w += plain;
        // An escape takes up to five bytes more than the byte it stands for.
        if (w + 6 + (size - i - 1) + kOverrun > end) return w;
        w += write_escape(to + w, static_cast<unsigned char>(data[i]));
        ++i;
      }
      to[w++] = '"';
      closed = true;
      return w;
    });
    extra = 6 + (size - i) / 8;
  }
#else
  const std::size_t needed = out.size() + size + 2;
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  out.push_back('"');
  std::size_t i = 0;
  for (;;) {
    const std::size_t run = plain_prefix(data + i, size - i);
    out.append(data + i, run);
    i += run;
    if (i >= size) break;
    char escape[6];
    out.append(escape, write_escape(escape, static_cast<unsigned char>(data[i++])));
  }
  out.push_back('"');
#endif
}

void append_indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

void append_object(std::string& out, const json::object& object, JsonStyle style, int depth,
                   std::initializer_list<std::string_view> left_out, bool sorted = true);

void append_value(std::string& out, const json::value& value, JsonStyle style, int depth, bool sorted = true);

void append_array(std::string& out, const json::array& array, JsonStyle style, int depth, bool sorted) {
  const bool pretty = style == JsonStyle::pretty;
  if (array.empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& element : array) {
    if (!first) out.push_back(',');
    first = false;
    if (pretty) {
      out.push_back('\n');
      append_indent(out, depth + 1);
    }
    append_value(out, element, style, depth + 1, sorted);
  }
  if (pretty) {
    out.push_back('\n');
    append_indent(out, depth);
  }
  out.push_back(']');
}

void append_value(std::string& out, const json::value& value, JsonStyle style, int depth, bool sorted) {
  switch (value.kind()) {
    case json::kind::null: out += "null"; return;
    case json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case json::kind::int64: {
      char buffer[24];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value.get_int64());
      out.append(buffer, end);
      return;
    }
    case json::kind::uint64: {
      char buffer[24];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value.get_uint64());
      out.append(buffer, end);
      return;
    }
    case json::kind::double_: append_json_number(out, value.get_double()); return;
    case json::kind::string: {
      const auto& text = value.get_string();
      append_escaped(out, std::string_view(text.data(), text.size()));
      return;
    }
    case json::kind::array: {
      append_array(out, value.get_array(), style, depth, sorted);
      return;
    }
    case json::kind::object: {
      append_object(out, value.get_object(), style, depth, {}, sorted);
      return;
    }
  }
}

void append_object(std::string& out, const json::object& object, JsonStyle style, int depth,
                   std::initializer_list<std::string_view> left_out, bool sorted) {
  const bool pretty = style == JsonStyle::pretty;
  // Most objects are small: their members are ordered on the stack.
  constexpr std::size_t kOnStack = 16;
  const json::key_value_pair* on_stack[kOnStack];
  std::vector<const json::key_value_pair*> on_heap;
  const json::key_value_pair** members = on_stack;
  if (object.size() > kOnStack) {
    on_heap.resize(object.size());
    members = on_heap.data();
  }
  std::size_t count = 0;
  for (const auto& member : object) {
    const std::string_view key(member.key().data(), member.key().size());
    if (std::find(left_out.begin(), left_out.end(), key) == left_out.end()) members[count++] = &member;
  }
  if (count == 0) {
    out += "{}";
    return;
  }
  // char_traits<char> compares as unsigned bytes, which is the order required.
  if (sorted) {
    auto by_key = [](const json::key_value_pair* a, const json::key_value_pair* b) { return a->key() < b->key(); };
    if (!std::is_sorted(members, members + count, by_key)) std::sort(members, members + count, by_key);
  }
  out.push_back('{');
  bool first = true;
  for (const auto* member : std::span(members, count)) {
    if (!first) out.push_back(',');
    first = false;
    if (pretty) {
      out.push_back('\n');
      append_indent(out, depth + 1);
    }
    append_escaped(out, std::string_view(member->key().data(), member->key().size()));
    out += pretty ? ": " : ":";
    append_value(out, member->value(), style, depth + 1, sorted);
  }
  if (pretty) {
    out.push_back('\n');
    append_indent(out, depth);
  }
  out.push_back('}');
}

}  // namespace

std::expected<json::value, std::string> parse_json(std::string_view text, JsonLimits limits) {
  const json::parse_options options = options_for(limits);
  if (limits.reject_duplicate_keys) {
    json::basic_parser<DuplicateKeyFinder> finder(options);
    json::error_code ec;
    finder.write_some(false, text.data(), text.size(), ec);
    if (finder.handler().found) return std::unexpected(msg::kJsonDuplicateKey);
    if (ec) return std::unexpected(parse_error_text(ec, text));
  }
  json::error_code ec;
  json::value value = json::parse(json::string_view(text.data(), text.size()), ec, json::storage_ptr(), options);
  if (ec) return std::unexpected(parse_error_text(ec, text));
  return value;
}

bool JsonOutline::has_key(std::string_view key) const { return std::ranges::find(keys, key) != keys.end(); }

std::optional<JsonOutline> outline_json(std::string_view text) {
  json::basic_parser<OutlineTaker> taker(options_for({}));
  json::error_code ec;
  const std::size_t read = taker.write_some(false, text.data(), text.size(), ec);
  if (ec || !taker.done()) return std::nullopt;
  // What follows the value may only be blank, as parse_json reads it.
  if (text.find_first_not_of(" \t\r\n", read) != std::string_view::npos) return std::nullopt;
  return std::move(taker.handler().outline);
}

std::string write_json(const json::value& value, JsonStyle style) {
  std::string out;
  append_value(out, value, style, 0);
  return out;
}

std::string write_json_in_built_order(const json::value& value, JsonStyle style) {
  std::string out;
  append_value(out, value, style, 0, false);
  return out;
}

std::string write_script_json(const json::value& value) {
  const std::string text = write_json(value);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      out += "\\u003c";
    } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void append_json(std::string& out, const json::value& value, JsonStyle style) { append_value(out, value, style, 0); }

void append_json(std::string& out, const json::object& object, JsonStyle style) {
  append_object(out, object, style, 0, {});
}

void append_json(std::string& out, const json::array& array, JsonStyle style) {
  append_array(out, array, style, 0, true);
}

std::string write_json(const json::object& object, JsonStyle style) {
  std::string out;
  append_json(out, object, style);
  return out;
}

std::string write_json(const json::array& array, JsonStyle style) {
  std::string out;
  append_json(out, array, style);
  return out;
}

void append_json_string(std::string& out, std::string_view text) { append_escaped(out, text); }

void append_json_without(std::string& out, const json::object& object,
                         std::initializer_list<std::string_view> left_out) {
  append_object(out, object, JsonStyle::compact, 0, left_out);
}

void append_json_number(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  if (number == 0) {
    out += std::signbit(number) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits and exponent, laid out as the common "ryu" style:
  // plain decimals for exponents that stay short, scientific otherwise.
  char buffer[40];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  if (scientific.front() == '-') {
    out.push_back('-');
    scientific.remove_prefix(1);
  }
  const std::size_t e_pos = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e_pos + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // value = 0.digits * 10^kk
  const int k = kk - length;     // value = digits * 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

}  // namespace qv::core
