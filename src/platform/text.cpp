#include "platform/text.hpp"

#include <algorithm>

namespace qv::platform {

namespace {

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }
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
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

bool istarts_with_ascii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

}  // namespace qv::platform
