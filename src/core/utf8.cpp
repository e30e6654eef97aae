#include "core/utf8.hpp"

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
      p -= length;
    }
  }
  return out;
}

}  // namespace qv::core
