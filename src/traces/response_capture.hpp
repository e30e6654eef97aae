#pragma once

// Every upstream attempt of a gateway request is captured: the answer body as it
// arrives (at most 32 MiB, with the receipt time of each chunk), finished into a
// trace record (completion time, raw bodies, server-sent events with their
// receipt times, usage and its evidence, error text) and delivered to the store.
//
// When the client's answer runs through the response relay, the records of one
// request wait in its ClientEvidence until the relay has ended and every capture
// has finished; the last record then receives what the client actually got, the
// earlier ones become attempts, and all are stored in attempt order. Without a
// relay a record is stored as soon as its capture finishes.
//
// Storing never fails the client's request: a failure is written to standard
// error ("Trace capture failed: ..."), and the calls that store report it to
// callers, which may ignore it.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "protocol/protocol.hpp"
#include "traces/session_files.hpp"
#include "traces/trace_store.hpp"

namespace qv::traces {

inline constexpr std::size_t kCaptureBodyLimit = 33554432;  // 32 MiB

using TraceDelivery = std::expected<void, std::string>;

// The gateway's tool-wait tracker, fed with the client-side answer.
class ToolWaitTracker {
 public:
  virtual ~ToolWaitTracker() = default;
  // Registers the response's pending tool calls as far as they are known.
  virtual void register_waits() = 0;
  virtual void observe_event(const boost::json::value& event, std::string_view client_body) = 0;
  // The same, when the relay has already re-assembled the client's stream into
  // its answer (a Responses answer), so that it is not assembled twice.
  virtual void observe_event_with_answer(const boost::json::value& event, std::string_view client_body,
                                         const boost::json::value& /*answer*/) {
    observe_event(event, client_body);
  }
  virtual void observe_body(std::string_view client_body, bool truncated) = 0;
  virtual bool done() const = 0;
  // Whether an event of this outline can be left unread: a large one is then
  // not built only to be passed over.
  virtual bool passes_over(const core::JsonOutline& /*event*/) const { return false; }
};

// One client request's record of what its client received, shared by the request
// handler, the request's captures and the response relay. Never locked together
// with a store mutex.
// A finished record on its way to its store.
struct FinishedTraceRecord {
  std::string session_key;
  TraceStoreHandle store;
  boost::json::object record;
  std::uint64_t message_bytes = 0;  // the request and answer bodies it was built from
  // "response"."rawBody" is the upstream's body, not copied yet: the client's
  // relay usually replaces it with what the client received, so the copy is made
  // only where the record keeps it.
  bool response_raw_pending = false;
};

// How a failed store of a finished record is reported besides standard error.
enum class DeliveryFailure {
  report,         // standard error only
  block_writes,   // also the store's blocking error: the client's final response was lost
};

// The one road of finished records into their stores, in the given order; every
// record is tried even after a failure. Gives the first failure.
TraceDelivery deliver_trace_records(std::vector<FinishedTraceRecord> records, DeliveryFailure on_failure);

struct ClientEvidence {
  using QueuedRecord = FinishedTraceRecord;

  ClientEvidence() = default;
  ClientEvidence(const ClientEvidence&) = delete;
  ClientEvidence& operator=(const ClientEvidence&) = delete;
  // Records still queued (the relay never ran) are stored as they stand.
  ~ClientEvidence();

  std::mutex mutex;
  // All below guarded by mutex.
  // At most kCaptureBodyLimit; held in the record's own string type, which takes
  // it over when it is UTF-8 instead of copying it.
  boost::json::string client_body;
  std::string_view client_text() const { return {client_body.data(), client_body.size()}; }
  std::vector<QueuedRecord> queued_records;
  std::uint64_t pending_captures = 0;
  std::uint64_t captures_opened = 0;  // every upstream attempt that was captured
  unsigned status = 0;
  boost::json::object headers;  // collected with recordable_headers
  bool body_truncated = false;
  bool is_event_stream = false;
  bool protocol_ended = false;
  bool terminal_event_seen = false;
  bool body_ended = false;
  bool relay_ended = false;
  std::shared_ptr<ToolWaitTracker> tool_wait_tracker;
  // Relay-side state of the tracker: event-stream mode and how far it has read
  // client_body, which it reads in place (an event can be as large as the body).
  bool tracker_event_stream = false;
  std::size_t tracker_consumed = 0;  // the events before this offset were shown to the tracker
  std::size_t tracker_scanned = 0;   // no event ends between tracker_consumed and this offset
  // The error with which the gateway ended the client's stream although the
  // upstream answered in full (empty when it did not): the client was shown that
  // error, not the upstream's answer, so the request did not succeed.
  std::string gateway_refusal;
  // The client's stream re-assembled as a Responses answer, from the chunk that
  // completed it until the tool-wait tracker has seen its terminal event.
  std::optional<boost::json::value> client_answer;
};

struct ChunkReceipt {
  std::uint64_t offset = 0;  // body length after the chunk
  std::uint64_t ms = 0;      // since the record's "startedAtMs"
};

class ResponseCapture {
 public:
  // `record` is the request side built by the gateway; with `evidence` the capture
  // counts itself as pending there until it delivers its record. Without a store
  // (and without evidence) the record is built for nobody and dropped.
  ResponseCapture(protocol::Protocol protocol, std::string session_key, std::optional<TraceSessionGuard> guard,
                  boost::json::object record, TraceStoreHandle store, std::shared_ptr<ClientEvidence> evidence);
  ResponseCapture(const ResponseCapture&) = delete;
  ResponseCapture& operator=(const ResponseCapture&) = delete;
  // Unfinished (client gone, stream cut): the record is built without an answer.
  // The session guard is released last.
  ~ResponseCapture();

  // Every upstream chunk as it arrives, before it is passed on; its receipt time
  // is taken now. A chunk that would pass the limit is dropped whole (the
  // forwarded answer is not affected).
  void append_chunk(std::string_view bytes);
  // The final answer when the caller has one (a whole JSON answer, or one that a
  // live converter re-assembled); otherwise the capture reads its own body.
  // Reports whether the record was stored (or queued for the relay).
  TraceDelivery finish(std::optional<boost::json::value> answer = std::nullopt);

  // The record under construction, for the caller's additions ("upstream"."statusCode",
  // "clientRawBody", ...).
  boost::json::object& record() { return record_; }
  // Texts the store redacts wherever they appear in the record, an upstream error
  // that echoes the key included. They ride along only as far as the store.
  void set_known_credentials(std::vector<std::string> secrets) { known_credentials_ = std::move(secrets); }
  // The captured upstream bytes so far.
  std::string_view body() const { return {body_.data(), body_.size()}; }
  bool finished() const { return finished_; }
  bool truncated() const { return truncated_; }

 private:
  TraceDelivery build_and_deliver(std::optional<boost::json::value> answer);

  protocol::Protocol protocol_;
  std::string session_key_;
  // The record's own string type, so that the record takes the bytes over without a copy.
  boost::json::string body_;
  std::vector<ChunkReceipt> receipts_;
  std::vector<std::string> known_credentials_;
  std::optional<TraceSessionGuard> session_guard_;
  boost::json::object record_;
  TraceStoreHandle store_;
  std::shared_ptr<ClientEvidence> evidence_;
  bool truncated_ = false;
  bool finished_ = false;
  bool delivered_ = false;
};

// The reference price of a model at request start (null when none). Takes only the
// store's answer-path lock.
boost::json::value lookup_reference_price(const TraceStoreHandle& store, std::string_view model);

// Headers as a record keeps them: credential headers left out (the six fixed
// names and any name that carries a key, secret, token or password), values that
// are not UTF-8 as "".
bool is_recordable_header(std::string_view name);
boost::json::object recordable_headers(const std::vector<std::pair<std::string, std::string>>& headers);

// Stores the queued records once the relay has ended and no capture is pending.
// Locks the evidence, then (never together) each record's store.
TraceDelivery record_client_response(const std::shared_ptr<ClientEvidence>& evidence);
// The relay's end: marks it ended and stores what is ready.
TraceDelivery finish_client_relay(const std::shared_ptr<ClientEvidence>& evidence);

// The server-sent events of a captured body with the receipt time of the chunk that completed each.
boost::json::array captured_events(std::string_view text, const std::vector<ChunkReceipt>& receipts);

// Gives the record its "sse" member from the chunk receipts it carries under
// kRecordEventReceiptsKey and its upstream body, and drops the key; a record
// without the key is left as it is.
void settle_captured_events(boost::json::object& record);

}  // namespace qv::traces
