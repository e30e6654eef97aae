/*
 * Trims white space by narrowing the view, so no text is copied.
 */
#include "core/text.hpp"

#include <cctype>

namespace qv::core {

std::string_view trim_space(std::string_view text) {
  // Negative char values would be undefined for std::isspace.
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace qv::core
