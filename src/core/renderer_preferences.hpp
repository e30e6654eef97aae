#pragma once

// The running side of the carry-over of the previous edition's interface
// preferences: the keys asked for, the one-time read through the worker process
// ("--legacy-renderer-worker") kept in a backup file beside the settings, and the
// initialization script that writes the values into the new page's local storage
// before any page script runs. The previous edition's database is never changed;
// once the backup exists no worker is started again.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace qv::core {

struct Vorna;

inline constexpr std::string_view kRendererBackupName = "renderer-preferences-legacy-v1.json";
inline constexpr std::string_view kRendererBackupTempName = "renderer-preferences-legacy-v1.tmp";

// The fixed keys, the expanded-state keys of the settings areas and the missing
// history notice of the Codex configuration file this core uses: eight keys.
std::vector<std::string> renderer_preference_keys(const Vorna& core);

// A backup or a worker answer checked against the requested keys.
std::expected<boost::json::object, std::string> validate_renderer_preference_backup(
    const boost::json::value& record, const std::vector<std::string>& keys);

struct RendererWorkerLaunch {
  // The program that runs the worker; empty: this very program.
  std::filesystem::path executable;
  std::chrono::milliseconds limit = std::chrono::seconds(5);
};

// The status: the backup's record when there is one (values outside `keys`
// dropped), else the worker's answer, kept in the backup when it read a store.
// Blocking: runs a child process and file work.
std::expected<boost::json::object, std::string> migrate_renderer_preferences(
    const std::filesystem::path& data_root, const std::vector<std::string>& keys, const RendererWorkerLaunch& launch = {});

// {version: 1, status: "failed", values: {}}: what the page gets after a failure.
boost::json::object failed_renderer_preferences();

// The initialization script: it acts only in the top-level page of the shell's
// own origin (`page_protocol` is its scheme with the colon, e.g. "qel-app:"),
// fills in values the page does not have, and seals the marker only after a
// read whose values all went in.
std::string renderer_preferences_payload(const boost::json::object& status, std::string_view page_protocol);

}  // namespace qv::core
