#pragma once

// Storing finished trace records. Each conversation has one session file in the
// trace root ("session-" + 24 hex digits of the session key's SHA-256 + ".jsonl"),
// one compact JSON record per line, large values moved to the session's content
// store. Each append brings the session's summary in index.json up to date, then
// the size limit runs and the dashboard hears of the record. In usage-only mode
// no session file is written; the request only adds a usage summary.
//
// A request holds a TraceSessionGuard for the session it writes to, so that the
// size limit and detail clearing never remove a conversation that is being written.

#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "traces/trace_store.hpp"
#include "traces/trace_writer.hpp"

namespace qv::traces {

inline constexpr int kUsageNormalizationVersion = 2;
inline constexpr int kCostSnapshotVersion = 1;
// Texts a summary keeps of a session (its first prompt, a title): the start of
// the text in at most this many characters. The whole prompt stays in the
// session file; an index of thousands of sessions stays small enough to read.
inline constexpr std::size_t kSummaryTextChars = 2000;
// A record may carry the credentials known for its exchange under this key; the
// append redacts them wherever they occur in the record and drops the key.
inline constexpr const char* kRecordCredentialsKey = "_knownCredentials";
// A record whose body went upstream as the client sent it may say so under this
// key (true) and leave "upstream"."requestBody" null: the append writes the
// client's body in that place, as it would write a copy of it, and drops the key.
// A copy of a request-sized body, its comparison and its freeing are saved.
inline constexpr const char* kRecordSentAsClientKey = "_sentAsClientBody";
// The same for "normalizedRequest", of a request that needed no conversion.
inline constexpr const char* kRecordNormalizedAsClientKey = "_normalizedAsClientBody";
// A record of a captured upstream answer carries the receipt of each chunk under
// this key (offset after the chunk and milliseconds since the start, in turn) in
// place of its "sse" member: the append reads the events out of
// "upstream"."rawBody" then, off the gateway's threads, and drops the key. The
// events of a large answer hold it twice more (their data and its parse), and
// the capture would hold them beside the client's copy of the same bytes.
inline constexpr const char* kRecordEventReceiptsKey = "_eventReceipts";
// A record whose client received the upstream's bytes as they came may say so
// under this key (true) and leave "response"."rawBody" null: the append writes
// the upstream's body in that place and drops the key. The client's copy of a
// large answer is let go of as soon as the relay ends.
inline constexpr const char* kRecordResponseRawAsUpstreamKey = "_responseRawAsUpstream";
inline constexpr const char* kRedactedText = "[redacted]";
inline constexpr std::size_t kMinRedactedLength = 4;

// "session-" + first 24 hex digits of sha256_hex(session key).
std::string session_name_for_key(std::string_view session_key);

// Counts a session as active while it lives; its end runs the retention.
// Must not be destroyed while the caller holds the store mutex.
class TraceSessionGuard {
 public:
  TraceSessionGuard(TraceSessionGuard&& other) noexcept
      : name_(std::move(other.name_)), store_(std::move(other.store_)) {}
  TraceSessionGuard& operator=(TraceSessionGuard&&) = delete;
  ~TraceSessionGuard();
  const std::string& name() const { return name_; }
  const TraceStoreHandle& store() const { return store_; }

 private:
  friend TraceSessionGuard open_trace_session(const TraceStoreHandle& store, std::string_view session_key);
  TraceSessionGuard(std::string name, TraceStoreHandle store) : name_(std::move(name)), store_(std::move(store)) {}
  std::string name_;
  TraceStoreHandle store_;  // null once moved from
};

// Locks the store itself.
TraceSessionGuard open_trace_session(const TraceStoreHandle& store, std::string_view session_key);

// The functions below take the store with its mutex held.

// While the gateway runs, a failed write stops later writes (blocking_error) until
// tracing is switched off and on, unless one stands already. A failure from
// running out of descriptors is not the store's fault and passes with them:
// writes_blocked lets the next write try again once a descriptor can be opened.
void block_trace_writes(TraceStore& store, const std::string& error);
// Makes `error` the blocking error, whatever stood before; `failure` is the
// failed write's own text, which tells whether descriptors ran short.
void set_blocking_error(TraceStore& store, std::string error, std::string_view failure);
// Whether a blocking error stops writes now.
bool writes_blocked(TraceStore& store);

// The entry point for finished records: takes a temporary lease when the store holds
// none, checks lease and index, appends. While the gateway runs, a failure blocks
// later writes (blocking_error). A failure is the caller's to report; it never
// reaches the client whose request produced the record.
std::expected<void, std::string> store_trace_record(TraceStore& store, boost::json::object record,
                                                    std::string_view session_key);
// A batch of one.
std::expected<void, std::string> append_trace_record(TraceStore& store, boost::json::object record,
                                                     std::string_view session_key);
// The records of a batch in queue order, one outcome each: lease and index checked
// once, each session's blocks in one transaction and its lines with one flush,
// the summaries brought up to date once. index.json is written at once under a
// temporary lease; under the gateway's lease it is only marked as lagging.
std::vector<std::expected<void, std::string>> append_trace_batch(TraceStore& store,
                                                                 std::deque<PendingRecord>& batch);
// Tests: runs on the writer's thread when a batch starts writing its files, after
// it let go of its records (empty: nothing).
void set_batch_write_hook_for_test(std::function<void()> hook);

std::expected<std::filesystem::path, std::string> find_session_file(const TraceStore& store, std::string_view id);
bool is_error_record(const boost::json::value& record);
bool is_error_record(const boost::json::object& record);

// Works out what of a record's append needs nothing of the store (see StagedRecord);
// the writer does it before it takes the store.
void stage_trace_record(PendingRecord& pending);
// Byte length of the value's compact JSON text.
std::size_t json_text_length(const boost::json::value& value);
boost::json::value overlay_or_summary_value(const boost::json::value& summary, const boost::json::object* overlay,
                                            std::string_view key);

// The summary a session starts with, from its first record as read back from its file.
boost::json::object start_session_summary(const boost::json::object& record, const std::string& name,
                                          const std::filesystem::path& path);
// Store mutex held. Adds a record read back from its session file (it carries its
// turn and frozen cost already) to the session's summary; nothing is written.
void replay_trace_record(TraceStore& store, boost::json::object& summary, const std::string& name,
                         boost::json::object record);

// A summary text cut to kSummaryTextChars characters on a character boundary.
boost::json::value bounded_summary_text(boost::json::value text);
// Every known credential in any text of the value replaced by "[redacted]".
void redact_known_credentials(boost::json::value& value, const std::vector<std::string>& secrets);
// The rule a stored record follows, for anything else kept on disk: texts shorter
// than kMinRedactedLength are no credential and stay, the longest is replaced first.
void redact_credentials(boost::json::value& value, std::vector<std::string> secrets);
// Applies and removes the credentials the record carries under kRecordCredentialsKey.
void redact_record_credentials(boost::json::object& record);

// What a stored record may hold of credentials: key-carrying query parameters and
// user information of its addresses are redacted, credential headers dropped.
void scrub_record_credentials(boost::json::object& record);
std::string redact_query_credentials(std::string_view url);

}  // namespace qv::traces
