/*
 * Walks UTF-8 text one sequence at a time and builds validation, repair, decoding, trimming and
 * UTF-16 output on that walk. sequence_length judges the bytes at a position and also tells how
 * far to step, so these functions agree on where a broken sequence ends. decode_at turns its
 * answer into a scalar value for code_points and trim_unicode_space, and utf16le_bytes works on
 * the result of code_points. utf8_prefix stands apart: it counts lead bytes without checking them
 * and so relies on valid input. Nothing is kept between calls.
 */
#include "core/utf8.hpp"

#include <cstdint>

#include <algorithm>
#include <utility>

namespace qv::core {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes of a well-formed sequence start at `p`: the whole sequence
// when it is complete and valid, else the negated length of its longest valid
// beginning (at least one byte), which one U+FFFD then stands for.
long sequence_length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = *p;
  if (c < 0x80) return 1;
  int extra;
  // These bounds apply to the second byte alone. Raising lo for E0 and F0 shuts out overlong
  // forms, lowering hi for ED shuts out the surrogates, and lowering it for F4 ends the range at
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= extra; ++i) {
    // -i counts the lead and the continuation bytes accepted so far. E2 82 41 fails at i = 2 and
    // gives -2, so the 41 is read afresh as "A".
    if (p + i >= end) return -i;
    unsigned char next = p[i];
    if (i == 1 ? (next < lo || next > hi) : (next < 0x80 || next > 0xBF)) return -i;
  }
  return extra + 1;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const auto* p = begin;
  while (p < end) {
    long length = sequence_length(p, end);
    if (length < 0) return static_cast<std::size_t>(p - begin);
    p += length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text); }

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Continuation bytes belong to the character before them. With "aéb" and a limit of 2, the
    // third lead byte is at offset 3, so the cut keeps all of "é".
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return text.substr(0, at);
    ++chars;
  }
  return text;
}

std::string replace_invalid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const auto* p = begin;
  while (p < end) {
    long length = sequence_length(p, end);
    if (length > 0) {
      out.append(text.substr(static_cast<std::size_t>(p - begin), static_cast<std::size_t>(length)));
      p += length;
    } else {
      out.append(kReplacement);
      // length is negative here, so subtracting it moves forward past the broken bytes.
      p -= length;
    }
  }
  return out;
}

namespace {

// The scalar value of the sequence at `p` and its length; one U+FFFD for a broken one.
std::pair<char32_t, std::size_t> decode_at(const unsigned char* p, const unsigned char* end) {
  const long length = sequence_length(p, end);
  if (length < 0) return {U'\uFFFD', static_cast<std::size_t>(-length)};
  if (length == 1) return {p[0], 1};
  // The lead byte gives 5, 4 or 3 bits and each later byte six more: E2 82 AC grows from 0x2
  // through 0x82 to 0x20AC.
  char32_t point = p[0] & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (long i = 1; i < length; ++i) point = (point << 6) | (p[i] & 0x3F);
  return {point, static_cast<std::size_t>(length)};
}

}  // namespace

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> points;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    auto [point, length] = decode_at(p, end);
    points.push_back(point);
    p += length;
  }
  return points;
}

bool is_unicode_white_space(char32_t point) {
  return (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 || point == 0x1680 ||
         (point >= 0x2000 && point <= 0x200A) || point == 0x2028 || point == 0x2029 || point == 0x202F ||
         point == 0x205F || point == 0x3000;
}

bool is_control_point(char32_t point) { return point <= 0x1F || (point >= 0x7F && point <= 0x9F); }

std::string_view trim_unicode_space(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  // Starting values that cross: empty or all-space text never changes them, so first >= last
  // yields an empty view.
  std::size_t first = text.size();
  std::size_t last = 0;
  for (const auto* p = begin; p < end;) {
    auto [point, length] = decode_at(p, end);
    if (!is_unicode_white_space(point)) {
      first = std::min(first, static_cast<std::size_t>(p - begin));
      last = static_cast<std::size_t>(p - begin) + length;
    }
    p += length;
  }
  return first >= last ? std::string_view() : text.substr(first, last - first);
}

std::string utf16le_bytes(std::string_view text) {
  std::string bytes;
  // Two bytes for each input byte is the upper limit, reached by ASCII and by four-byte sequences.
  bytes.reserve(text.size() * 2);
  auto unit = [&bytes](std::uint32_t value) {
    bytes += static_cast<char>(value & 0xFF);
    bytes += static_cast<char>((value >> 8) & 0xFF);
  };
  for (char32_t point : code_points(text)) {
    const auto value = static_cast<std::uint32_t>(point);
    if (value < 0x10000) {
      unit(value);
    } else {
      // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, which splits into 0x3D and
      // 0x200 and gives D83D DE00.
      unit(0xD800 + ((value - 0x10000) >> 10));
      unit(0xDC00 + ((value - 0x10000) & 0x3FF));
    }
  }
  return bytes;
}

}  // namespace qv::core
