#pragma once

// Declining an offered update, starting its download and the download task. The
// file is streamed into "updates/download-<generation>.part" with an incremental
// digest and renamed to its final name only when size and SHA-256 match and no
// decline or later start moved the generation meanwhile.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/vorna.hpp"
#include "maintenance/update_source.hpp"
#include "net/awaitable.hpp"

namespace qv::maintenance {

inline constexpr std::string_view kDeclinedUpdateFile = "declined-update.json";
inline constexpr std::string_view kDownloadFolder = "updates";

// Records the offered version in declined-update.json, then abandons any running
// check or download: a failed write changes nothing, so a running download goes on.
std::expected<boost::json::object, std::string> decline_update(const core::UpdateHandle& handle);

// Starts the download task on the caller's executor and answers the state
// ("downloading"); a running download is left alone and its state answered.
net::Awaitable<std::expected<boost::json::object, std::string>> start_update_download(core::UpdateHandle handle,
                                                                                      UpdateSource source);

// The download task of one generation; it reports only through the state.
net::Awaitable<void> run_update_download(core::UpdateHandle handle, UpdateSource source, std::uint64_t generation,
                                         boost::json::value file, std::string version, boost::json::value release);

// automaticUpdates is on and declined-update.json does not name the offered version.
bool automatic_update_allowed(const core::Vorna& core);

// Removes the part files a previous run of the program left behind (regular
// files named "download-<digits>.part" in the download folder); run at start-up,
// before any download of this process can exist.
void sweep_stale_download_parts(const std::filesystem::path& data_root);

}  // namespace qv::maintenance
