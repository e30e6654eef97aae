#pragma once

// The gateway's side of the trace store: each upstream attempt's capture becomes a
// record in the conversation's session file, and the start and stop drive the
// store's writer lease, its index and its gateway-active flag.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gateway/context.hpp"
#include "traces/response_capture.hpp"
#include "traces/trace_store.hpp"
#include "traces/writer_lease.hpp"

namespace qv::gateway {

// The capture of one upstream attempt's answer, holding the conversation's trace
// session open until its record is delivered. With `evidence` the record waits
// for the client relay of the request. Without a store the record goes nowhere.
std::unique_ptr<traces::ResponseCapture> open_response_capture(const traces::TraceStoreHandle& store,
                                                               protocol::Protocol upstream_protocol,
                                                               std::string conversation_key, boost::json::object record,
                                                               std::shared_ptr<traces::ClientEvidence> evidence);

// The gateway's start and stop as the trace store sees them; every call does
// nothing without a store.
// Claims the writer lease of the store's folder (nothing without a store).
std::expected<std::optional<traces::TraceWriterLease>, std::string> claim_trace_writer_lease(
    const traces::TraceStoreHandle& store);
// Hands the freshly read index (and its bytes) and the new lease to the store.
void adopt_trace_index(const traces::TraceStoreHandle& store, std::optional<traces::TraceWriterLease> lease,
                       boost::json::value index, std::string bytes);
// Sets the store's gateway-active flag and tells the dashboard to reload.
// `give_back_thread_caches` has the gateway's threads give back their allocator
// caches, after the longer quiet, with what the store keeps for a conversation.
void set_trace_gateway_active(const traces::TraceStoreHandle& store, bool active,
                              std::function<void()> give_back_thread_caches = nullptr);
void give_back_trace_writer_lease(const traces::TraceStoreHandle& store);

}  // namespace qv::gateway
