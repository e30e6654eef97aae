#pragma once

// CC Switch's provider store: its SQLite database, or the config.json of older
// versions. The store belongs to CC Switch and is only read: the database is
// opened read-only and immutable, so that SQLite creates nothing beside it and
// takes no lock on it, and an unfinished write of CC Switch's is reported
// instead of being looked past.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "migration/import_endpoint.hpp"

namespace qv::migration {

// CC Switch databases larger than this are not read.
inline constexpr std::uint64_t kCcSwitchDatabaseCap = 128ULL * 1024 * 1024;

// A path ending in ".db", ".sqlite" or ".sqlite3" is read as the database, any
// other as config.json. The message becomes the store's error.
std::expected<std::vector<ImportItem>, std::string> read_cc_switch_store(const std::filesystem::path& path);

}  // namespace qv::migration
