#pragma once

// The previous edition's Claude Desktop switch (claude-desktop-sync-state.json)
// carried over into this edition's desktop-ledger.json under the fixed profile id,
// in one desktop transaction, while Claude Desktop's files still hold exactly what
// the old edition wrote. A switch that pointed at the old local proxy without a
// direct fallback is undone at once and this edition's own profile applied.

#include "migration/legacy_ledgers.hpp"

namespace qv::migration {

// A leftover record next to a ledger carried over from it is backed up through
// `write_backup` before it is deleted.
Done recover_legacy_desktop_config(const core::Vorna& core, const BackupWriter& write_backup);

}  // namespace qv::migration
