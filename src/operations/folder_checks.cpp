/*
 * Opens a second trace store beside the current one and fills in its preferences, leaving the
 * current store unchanged, so a failed opening costs the caller nothing.
 */
#include "operations/folder_checks.hpp"

#include <cerrno>
#include <mutex>

#include "catalog/retired_models.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/language.hpp"
#include "core/settings.hpp"
#include "operations/messages.hpp"
#include "platform/fs.hpp"
#include "platform/private_folders.hpp"
#include "platform/text.hpp"

namespace qv::operations {
namespace fs = std::filesystem;

std::expected<traces::TraceStoreHandle, std::string> apply_directory_settings(
    const core::Vorna& core, const traces::TraceStoreHandle& current, const fs::path& trace_root) {
  const std::uint64_t detail_limit = traces::detail_limit_from_gib(core.settings.trace_warning_gb);
  auto opened = traces::open_trace_store(trace_root, detail_limit, core.settings.trace_auto_cleanup, core.data_root,
                                         core::interface_language(core.settings.language, core.isolated));
  if (!opened) return std::unexpected(opened.error());
  traces::TraceStoreHandle next = std::move(*opened);
  catalog::attach_retired_model_records(*next);
  // Stays an empty lock when no store is open. Otherwise the current store is locked before the
  // new one and both stay locked while the preferences are copied, so theme and language come from
  // one moment.
  std::unique_lock<std::mutex> current_lock;
  if (current) current_lock = std::unique_lock(current->mutex);
  std::lock_guard next_lock(next->mutex);
  // The dashboard keeps showing the preferences the application last gave it.
  if (current) {
    next->theme = current->theme;
    next->interface_language = current->interface_language;
  }
  // Unlike the two preferences above, this mode comes from the settings, not from the current
  // store.
  next->usage_only_mode = core::trace_usage_only(core.settings);
  return next;
}

}  // namespace qv::operations
