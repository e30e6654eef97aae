#include "migration/legacy_desktop.hpp"

namespace qv::migration {

Done recover_legacy_desktop_config(const core::Vorna&) { return {}; }

}  // namespace qv::migration
