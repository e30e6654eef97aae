#pragma once

// The relocation and backup operations: inspectStorageMigration, migrateStorage
// and the isolated trial smokeStorageMigration over the data-folder relocation,
// and getBackupHistory, restoreBackup and openBackupFolder over the backups.
// Added to the dispatchers' registries at start-up.

#include <chrono>

#include "operations/registry.hpp"

namespace qv::operations {

// How long openBackupFolder waits for the file manager to report the selection
// before it opens the folder without it.
inline constexpr std::chrono::milliseconds kRevealWait = std::chrono::seconds(30);

// `registries` outlives the arms: the main window's relocation resumes tracing through it.
void add_storage_arms(Registries& registries);

// Shortens the wait for the selection report, so that a test of the fallback does
// not wait the full time. The program always waits kRevealWait.
void set_reveal_wait_for_test(std::chrono::milliseconds wait);

}  // namespace qv::operations
