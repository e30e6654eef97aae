#include "gateway/trace_store_wiring.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/guarded_file.hpp"
#include "gateway/continuation_store.hpp"
#include "gateway/tool_waits.hpp"
#include "traces/response_capture.hpp"
#include "traces/session_files.hpp"
#include "traces/writer_lease.hpp"

namespace qv::gateway {

std::unique_ptr<traces::ResponseCapture> open_response_capture(const traces::TraceStoreHandle& store,
                                                               protocol::Protocol upstream_protocol,
                                                               std::string conversation_key, boost::json::object record,
                                                               std::shared_ptr<traces::ClientEvidence> evidence) {
  std::optional<traces::TraceSessionGuard> guard;
  if (store) guard.emplace(traces::open_trace_session(store, conversation_key));
  return std::make_unique<traces::ResponseCapture>(upstream_protocol, std::move(conversation_key), std::move(guard),
                                                   std::move(record), store, std::move(evidence));
}

std::expected<std::optional<traces::TraceWriterLease>, std::string> claim_trace_writer_lease(
    const traces::TraceStoreHandle& store) {
  if (!store) return std::nullopt;
  std::filesystem::path root;
  {
    std::lock_guard lock(store->mutex);
    root = store->trace_root;
  }
  auto lease = traces::acquire_trace_writer_lease(root);
  if (!lease) return std::unexpected(lease.error());
  return std::optional<traces::TraceWriterLease>(std::move(*lease));
}

void adopt_trace_index(const traces::TraceStoreHandle& store, std::optional<traces::TraceWriterLease> lease,
                       boost::json::value index, std::string bytes) {
  if (!store) return;
  std::lock_guard lock(store->mutex);
  // A write of the index in flight lands before the index read here replaces the store's.
  (void)traces::finish_index_write(*store);
  if (lease) store->writer_lease.emplace(std::move(*lease));
  store->index = std::move(index);
  // The summaries are kept as their texts from the start, not from the writer's first quiet moment.
  store->index.hold();
  traces::forget_summary_positions(*store);
  // An absent index.json is read as empty bytes; a present one is never empty JSON.
  store->index_digest = bytes.empty() ? std::nullopt : std::optional(core::content_digest(bytes));
  store->blocking_error.reset();
}

void set_trace_gateway_active(const traces::TraceStoreHandle& store, bool active,
                              std::function<void()> give_back_thread_caches) {
  if (!store) return;
  std::lock_guard lock(store->mutex);
  store->gateway_running = active;
  store->queued_delivery = active;
  // What the gateway keeps for a conversation's next turns goes with what the trace
  // store keeps for them, after the longer quiet.
  auto forget = [give_back_thread_caches = std::move(give_back_thread_caches)] {
    forget_remembered_steps();
    forget_kept_continuation_owners();
    if (give_back_thread_caches) give_back_thread_caches();
  };
  store->when_quiet = active ? std::function<void()>(forget) : nullptr;
  store->events.send(traces::kResetEvent);
}

void give_back_trace_writer_lease(const traces::TraceStoreHandle& store) {
  if (!store) return;
  std::lock_guard lock(store->mutex);
  traces::release_trace_writer_lease(*store);
}

}  // namespace qv::gateway
