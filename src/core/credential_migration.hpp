#pragma once

// Brings every credential document of a data folder into the form its store's mode
// requires, once each time the core opens the folder. Every write is made so that
// a run interrupted after it completes on the next open, and no document is ever
// left unreadable: the previous form of each document is kept first.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qv::core {

inline constexpr std::string_view kMigrationLedgerName = "credential-migration.json";
inline constexpr std::string_view kCiphertextCopiesFolder = "credential-private-migration-originals";

// Runs after open_credential_store of the same folder, before the settings load;
// any message stops the opening of the core.
std::expected<void, std::string> migrate_credentials(const std::filesystem::path& data_root);

// Called after each write the migration completes, with what was written; an error
// ends the migration there with that text, as an interruption would.
using MigrationWriteHookForTest = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;
void set_migration_write_hook_for_test(MigrationWriteHookForTest hook);

}  // namespace qv::core
