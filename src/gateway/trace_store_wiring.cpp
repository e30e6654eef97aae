#include "gateway/trace_store_wiring.hpp"

#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "traces/messages.hpp"
#include "traces/response_capture.hpp"
#include "traces/session_files.hpp"
#include "traces/writer_lease.hpp"

namespace qv::gateway {

void StoreTraceCaptures::store(FinishedCapture capture) {
  if (!store_) return;
  // The trace side finishes the record (usage, events, raw bodies) and stores it;
  // its own failure report goes to standard error and the request is not affected.
  // This runs from a capture's destructor as well, so nothing may escape.
  try {
    auto guard = traces::open_trace_session(store_, capture.conversation_key);
    traces::ResponseCapture finishing(capture.upstream_protocol, capture.conversation_key, std::move(guard),
                                      std::move(capture.record), store_, nullptr);
    if (!capture.body.empty()) finishing.append_chunk(capture.body);
    // An unfinished capture is built without an answer when `finishing` goes.
    if (!capture.unfinished) (void)finishing.finish(std::move(capture.final_answer));
  } catch (const std::exception& error) {
    std::cerr << traces::msg::kCaptureFailedPrefix << error.what() << '\n';
  }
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
  if (lease) store->writer_lease.emplace(std::move(*lease));
  store->index = std::move(index);
  // An absent index.json is read as empty bytes; a present one is never empty JSON.
  store->index_bytes = bytes.empty() ? std::nullopt : std::optional<std::string>(std::move(bytes));
  store->blocking_error.reset();
}

void set_trace_gateway_active(const traces::TraceStoreHandle& store, bool active) {
  if (!store) return;
  std::lock_guard lock(store->mutex);
  store->gateway_running = active;
  store->events.send(traces::kResetEvent);
}

void give_back_trace_writer_lease(const traces::TraceStoreHandle& store) {
  if (!store) return;
  std::lock_guard lock(store->mutex);
  traces::release_trace_writer_lease(*store);
}

}  // namespace qv::gateway
