#pragma once

// The coding clients' own files as import sources: Claude Code's settings, the
// Codex client's config.toml (with the auth.json beside it), the JSON files of
// the wired clients, and the previous edition's settings file. What this program
// itself wrote into a client (its "qel_vask" provider, its Droid models, its
// CodeBuddy models, a Codex configuration that points at it) is passed over
// silently, so that it is never offered back for import.
//
// Each client's entries are brought into CC Switch's entry shape and mapped by
// map_cc_switch_entry, so that keys, addresses and protocols are read one way.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "migration/import_endpoint.hpp"

namespace qv::migration {

// The items of a client's file: "claude", "codex", or a wired client's JSON file.
// `isolated_root` is the data folder of an isolated verification run, outside of
// which no login file is read. The message becomes the store's error.
std::expected<std::vector<ImportItem>, std::string> read_client_import_entries(
    const std::filesystem::path& path, std::string_view source,
    const std::optional<std::filesystem::path>& isolated_root);

// One more item of a client's store, mapped as CC Switch's app type "opencode"
// (OpenCode, MiMo Code) or "pi" (every other client).
std::expected<ImportItem, std::string> map_client_provider_entry(const std::vector<ImportItem>& items,
                                                                 std::string_view client, std::string_view name,
                                                                 const boost::json::value& settings);

// The connections of the previous edition's settings file, already in this
// program's record form.
std::expected<std::vector<ImportItem>, std::string> read_previous_edition_settings(const std::filesystem::path& path);

}  // namespace qv::migration
