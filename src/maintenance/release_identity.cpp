/*
 * Parses dotted version texts and decides by file name alone whether a release file suits an
 * installed or a portable build. The functions are pure and share no state, so callers may use
 * them in any order.
 */
#include "maintenance/release_identity.hpp"

#include <charconv>

namespace qv::maintenance {

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const std::size_t dot = text.find('.');
    const bool last = index + 1 == parts.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view part = last ? text : text.substr(0, dot);
    // A number too large for 64 bits passes this digit test and is refused by the from_chars error
    // below.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), parts[index]);
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (!last) text.remove_prefix(dot + 1);
  }
  return VersionTriple{parts[0], parts[1], parts[2]};
}

bool is_setup_artifact_name(std::string_view name) {
  return name == "Qel Vask Setup.exe" || name.ends_with("-setup.exe");
}

bool matches_build_artifact(std::string_view name, bool portable) {
  if (!portable) return is_setup_artifact_name(name);
  return name == kBuildIdentity.name;
}

bool is_lower_hex_of_len(std::string_view text, std::size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace qv::maintenance
