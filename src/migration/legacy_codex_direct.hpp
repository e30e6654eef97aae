#pragma once

// The previous edition's Codex direct-mode records (the per-key restore record
// codex-direct-restore.json and the whole-file record codex-direct-config-state.json)
// turned into this edition's codex-direct.json: the baseline the user would have
// without any direct-mode edit, with the old local proxy addresses taken out of
// config.toml. No address or credential is guessed; a local route that cannot be
// accounted for stops the start and the records stay.

#include "migration/legacy_ledgers.hpp"

namespace qv::migration {

inline constexpr std::string_view kRestoreRecord = "codex-direct-restore.json";
inline constexpr std::string_view kConfigStateRecord = "codex-direct-config-state.json";

Done migrate_legacy_codex_ledgers(const core::Vorna& core);

}  // namespace qv::migration
