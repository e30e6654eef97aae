/*
 * Fills one summary from whichever form the index is in: a held index answers without parsing its
 * summaries, any other is walked as JSON, and one without a session list leaves both counts at
 * zero.
 */
#include "traces/store_summary.hpp"

#include <filesystem>
#include <mutex>

#include "traces/retention.hpp"

namespace qv::traces {

TraceStoreSummary trace_store_summary(const TraceStoreHandle& store) {
  TraceStoreSummary summary;
  std::filesystem::path root;
  {
    std::lock_guard lock(store->mutex);
    // Copied because the folder is measured after the lock is gone.
    root = store->trace_root;
    if (store->index.held()) {
      // Counted without reading the summaries back: the state is read often.
      summary.sessions = store->index.held_count();
      summary.traces = store->index.held_trace_count();
    } else if (const auto* index = store->index.if_object()) {
      if (const auto* sessions = index->if_contains("sessions"); sessions && sessions->is_array()) {
        summary.sessions = sessions->get_array().size();
        for (const auto& session : sessions->get_array()) {
          const auto* object = session.if_object();
          const auto* count = object ? object->if_contains("traceCount") : nullptr;
          // The index comes from disk: only a non-negative whole count is added.
          if (count && count->is_uint64()) summary.traces += count->get_uint64();
          // Boost.JSON parses 5 as a signed integer and turns to the unsigned kind only above the
          // int64 range, so both kinds are tested; -1 or 2.5 adds nothing.
          if (count && count->is_int64() && count->get_int64() > 0) {
            summary.traces += static_cast<std::uint64_t>(count->get_int64());
          }
        }
      }
    }
    summary.storage_notice = store->retention_notice;
    summary.last_error = store->blocking_error;
  }
  summary.storage_bytes = trace_root_size(root);
  return summary;
}

}  // namespace qv::traces
