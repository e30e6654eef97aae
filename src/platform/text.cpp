/*
 * Trims, compares and lower-cases text without depending on the process's locale. The trimming
 * functions share one helper and differ in the characters they drop; they return views into the
 * caller's text, which must outlive them. The ASCII functions change or match only A to Z and
 * leave other bytes alone. Unicode lower-casing decodes one UTF-8 sequence at a time, maps it
 * through a separate locale object and encodes it again.
 */
#include "platform/text.hpp"

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cwctype>
#include <utility>

#include <locale.h>

namespace qv::platform {

namespace {

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }
// Unlike is_ascii_space, this leaves out the vertical tab.
bool is_body_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_line_end(char c) { return c == '\r' || c == '\n'; }

template <typename Predicate>
std::string_view trim_if(std::string_view text, Predicate drop) {
  while (!text.empty() && drop(text.front())) text.remove_prefix(1);
  while (!text.empty() && drop(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim_space(std::string_view text) { return trim_if(text, is_ascii_space); }

std::string_view trim_space_start(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  return text;
}

// Empty text counts as blank.
bool is_blank(std::string_view text) { return std::all_of(text.begin(), text.end(), is_ascii_space); }

std::string_view trim_body_space(std::string_view text) { return trim_if(text, is_body_space); }

std::string_view trim_blanks(std::string_view text) { return trim_if(text, is_blank_or_tab); }

std::string_view trim_line_ends(std::string_view text) { return trim_if(text, is_line_end); }

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

bool istarts_with_ascii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

namespace {

// The UTF-8 locale's case tables, whatever the process's own locale is.
locale_t utf8_locale() {
  // Made once, on first use, and kept for the life of the process. It is null when neither locale
  // is installed, so callers must check it.
  static const locale_t locale = [] {
    locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (made == static_cast<locale_t>(0)) made = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return made;
  }();
  return locale;
}

// The code point of the valid UTF-8 sequence at `at` and its length; length 0
// when the bytes there are not one.
std::pair<char32_t, std::size_t> decode_one(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // The high bits of the first byte give the length: 0xC3 & 0xE0 is 0xC0, so two bytes. A
  // continuation byte such as 0x80 matches no pattern and gives 0.
  std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return {0, 0};
  char32_t point = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0, 0};
    // Each further byte adds six bits: for C3 A9 the lead leaves 3, and (3 << 6) | 0x29 is 0xE9.
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  // Indexed by length: the smallest code point that needs that many bytes. C0 80 decodes to 0,
  // below 0x80, and is refused as overlong.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {0, 0};
  return {point, length};
}

// The reverse of decode_one, with the same length limits: 0xE9 becomes 0xC0 | 3 = C3 and 0x80 |
// 0x29 = A9. It does not check the code point, so the caller has to pass a valid one.
void encode_one(std::string& out, char32_t point) {
  if (point < 0x80) {
    out.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (point >> 6)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

}  // namespace

std::string lower_unicode(std::string_view text) {
  const locale_t locale = utf8_locale();
  std::string out;
  // Only an estimate: a lower-case form may take a different number of bytes than the original.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    // ASCII needs no locale, so it is lowered even when none could be made.
    if (lead < 0x80) {
      out.push_back(lower_ascii(static_cast<char>(lead)));
      ++at;
      continue;
    }
    auto [point, length] = decode_one(text, at);
    // A byte that starts no valid sequence is copied unchanged, and decoding resumes at the very
    // next byte, so malformed input keeps its bytes.
    if (length == 0) {
      out.push_back(static_cast<char>(lead));
      ++at;
      continue;
    }
    if (locale != static_cast<locale_t>(0)) {
      const wint_t lowered = ::towlower_l(static_cast<wint_t>(point), locale);
      // A mapping outside the range UTF-8 can encode is ignored and the original code point kept.
      if (lowered <= 0x10FFFF && !(lowered >= 0xD800 && lowered <= 0xDFFF)) point = static_cast<char32_t>(lowered);
    }
    encode_one(out, point);
    // Moves by the length read, not by the length written.
    at += length;
  }
  return out;
}

}  // namespace qv::platform
