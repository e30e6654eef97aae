#include "migration/legacy_codex_direct.hpp"

namespace qv::migration {

Done migrate_legacy_codex_ledgers(const core::Vorna&) { return {}; }

}  // namespace qv::migration
