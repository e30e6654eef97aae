#pragma once

// The previous edition's Claude Desktop switch (claude-desktop-sync-state.json)
// carried over into this edition's desktop-ledger.json under the fixed profile id,
// in one desktop transaction, while Claude Desktop's files still hold exactly what
// the old edition wrote.

#include "migration/legacy_ledgers.hpp"

namespace qv::migration {

Done recover_legacy_desktop_config(const core::Vorna& core);

}  // namespace qv::migration
