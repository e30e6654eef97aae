#pragma once

// Which files of a release belong to which build, and the version rule. The
// release identities are fixed; this build is the portable Linux x64 copy and
// takes only its own row, while a candidate manifest must cover every row.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::maintenance {

struct ReleaseIdentity {
  std::string_view platform;
  std::string_view arch;
  std::string_view kind;
  std::string_view name;
};

inline constexpr std::array<ReleaseIdentity, 4> kReleaseIdentities = {{
    {"windows", "x64", "installer", "Mje-Wnnz-windows-x64-setup.exe"},
    {"windows", "x64", "portable", "Mje-Wnnz-windows-x64.exe"},
    {"darwin", "arm64", "disk-image", "Mje-Wnnz-mac-arm64.dmg"},
    {"linux", "x64", "portable", "Mje-Wnnz-linux-x64"},
}};

// The row this build updates itself from.
inline constexpr const ReleaseIdentity& kBuildIdentity = kReleaseIdentities[3];

// The verified download's name, before the version text.
inline constexpr std::string_view kDownloadNamePrefix = "Mje-Wnnz-";

struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// One optional leading "v", then exactly three unsigned decimal numbers that fit
// in 64 bits, separated by "."; anything else has no version.
std::optional<VersionTriple> parse_version_triple(std::string_view text);

// "Qel Vask Setup.exe" or any name ending in "-setup.exe", case-sensitive.
bool is_setup_artifact_name(std::string_view name);

// Whether a release file of this build's platform and arch is the one this build
// takes: an installed build a setup file, a portable build its own portable file.
bool matches_build_artifact(std::string_view name, bool portable);

bool is_lower_hex_of_len(std::string_view text, std::size_t length);

}  // namespace qv::maintenance
