#pragma once

// Handing a verified download over to an updater: a copy of the running program
// placed beside the download and started detached with an updater switch, while
// the running application exits. A setup file goes to the setup updater, which
// needs the registered per-user installation (there is none on Linux); any other
// file is a portable program that the portable updater puts in place of this one.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/command_line.hpp"
#include "platform/installation_host.hpp"

namespace qv::maintenance {

inline constexpr std::string_view kPortableUpdaterPrefix = "qel-native-update-";
inline constexpr std::string_view kSetupUpdaterPrefix = "qel-setup-update-";

// Nothing, or the first of "--vorna-root" and "--data-root" on the command line
// with its folder made canonical, as the two arguments an updater passes on.
std::expected<std::vector<std::string>, std::string> root_switch_args(const core::CommandLine& command_line);

// Starts the updater for the downloaded file `path`; `handoff` is the update state
// as the install preparation answered it. Nothing once the updater runs (the
// caller then exits with code 0), or why it was not started.
std::expected<void, std::string> install_update(const platform::InstallationHost& host,
                                                const core::CommandLine& command_line,
                                                const std::filesystem::path& path,
                                                const boost::json::object& handoff);

}  // namespace qv::maintenance
