#pragma once

// Launch at login on a Linux desktop: an autostart entry in the user's
// configuration ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) that starts
// the program hidden, with "--launch-hidden". The entry is replaced whole and never
// written through a link; removing it removes only the entry itself.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

inline constexpr std::string_view kAutostartEntryName = "qel-vask.desktop";
inline constexpr std::string_view kLaunchHiddenSwitch = "--launch-hidden";

// The autostart folder; empty when no home folder is known.
std::filesystem::path autostart_dir();

// The entry's text for `executable`, its Exec line quoted as desktop entries require.
std::string autostart_entry_text(const std::filesystem::path& executable);

// Writes (true) or removes (false) the entry in `folder`; the failure's text otherwise.
std::expected<void, std::string> set_autostart_entry(const std::filesystem::path& folder,
                                                     const std::filesystem::path& executable, bool enabled);

// The program the entry in `folder` starts (its Exec key's first argument);
// nothing when there is no readable entry or it names no program.
std::optional<std::filesystem::path> autostart_entry_program(const std::filesystem::path& folder);

// Whether the entry in `folder` starts `executable`: its Exec key names that
// program, whatever else the user changed in the entry.
std::expected<bool, std::string> autostart_entry_registered(const std::filesystem::path& folder,
                                                            const std::filesystem::path& executable);

}  // namespace qv::platform
