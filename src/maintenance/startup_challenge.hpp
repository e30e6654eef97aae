#pragma once

// The one-time challenge an updater hands the program it just installed: the new
// program proves it started from the verified file by writing a ready receipt
// into a folder made for this start, and the updater confirms it once the file
// has stayed the same for a second.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <boost/json/value.hpp>

#include "core/portable_update.hpp"

namespace qv::maintenance {

namespace fs = std::filesystem;

inline constexpr const char* kReadyDirVariable = "QEL_VASK_UPDATE_READY_DIR";
inline constexpr const char* kReadyNonceVariable = "QEL_VASK_UPDATE_READY_NONCE";
inline constexpr const char* kExpectedShaVariable = "QEL_VASK_UPDATE_EXPECTED_SHA256";

// A regular file (no link, no folder) of at most 8,192 bytes holding JSON.
std::expected<boost::json::value, std::string> read_startup_receipt(const fs::path& path);
// "updates/startup-<64 hex digits>", absolute, the folder and its parent real folders.
std::expected<void, std::string> check_startup_receipt_dir(const fs::path& folder, std::string_view nonce);

// Starts `launch` detached with the challenge and waits for its confirmed receipt;
// the new program's pid, or one message. The new program runs on either way.
std::expected<std::uint32_t, std::string> await_update_ready(const core::UpdateLaunch& launch,
                                                             const fs::path& new_executable,
                                                             const fs::path& download_dir);

// The new program's side: with no challenge in the environment nothing happens;
// otherwise the ready receipt is written, once (a repeat by the same program is
// accepted as it is).
std::expected<void, std::string> confirm_update_startup();

}  // namespace qv::maintenance
