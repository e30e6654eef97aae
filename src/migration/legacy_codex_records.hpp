#pragma once

// The previous edition's two single-purpose records about Codex's config.toml: a
// Codex address it had pointed at its local proxy (the suspension record) and the
// image-generation switch it had turned off. Each setting goes back only where the
// file still holds what the old edition wrote; each record is archived, then
// deleted.

#include "migration/legacy_ledgers.hpp"

namespace qv::migration {

inline constexpr std::string_view kSuspensionRecord = "codex-local-proxy-suspension.json";
inline constexpr std::string_view kImageGenRecord = "compatible-image-gen.json";

Done recover_legacy_codex_records(const core::Vorna& core);

}  // namespace qv::migration
