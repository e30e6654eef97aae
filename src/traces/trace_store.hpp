#pragma once

// The one shared, mutable record of a trace root: the in-memory trace index and
// the bytes of index.json last seen, the writer lease, the retention settings,
// the sessions being written, the event channel to the dashboard and the state
// of the background statistics. Every access holds `mutex`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/guarded_file.hpp"
#include "traces/event_broadcast.hpp"
#include "traces/pricing.hpp"
#include "traces/trace_index.hpp"
#include "traces/writer_lease.hpp"

namespace qv::traces {

inline constexpr const char* kIndexFileName = "index.json";
inline constexpr const char* kResetEvent = "event: reset\ndata: {}\n\n";
inline constexpr std::size_t kEventCapacity = 16;
// A conversation's next turn comes seconds or minutes after its last: what is
// remembered to spare it the whole history is kept over pauses of that length.
inline constexpr std::chrono::milliseconds kForgetRememberedAfter = std::chrono::minutes(1);

struct TraceWriterQueue;
struct DashboardPageCache;
struct IndexWriteInFlight;

// What identifies index.json as last read or written without reading it again.
struct IndexFileStamp {
  bool present = false;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const IndexFileStamp&) const = default;
};

struct TraceStore {
  TraceStore() : events(kEventCapacity) {}
  // Writes what is still queued, index.json included, before the store goes.
  ~TraceStore();
  TraceStore(const TraceStore&) = delete;
  TraceStore& operator=(const TraceStore&) = delete;

  std::mutex mutex;
  // What the gateway's threads read or change for every exchange, guarded on its
  // own: the writer holds `mutex` for the whole bookkeeping of a batch, and a
  // network thread must not wait for that. Taken after `mutex`, never before it.
  std::mutex answer_path_mutex;

  // Set before the store is shared and never changed after.
  std::filesystem::path data_root;

  // All below guarded by mutex.
  std::filesystem::path trace_root;
  // Changed with both mutexes held; read with either.
  PriceRules reference_prices;
  // The reference price found for each model asked about, since matching against
  // the whole table costs more than the rest of an exchange's bookkeeping. Cleared
  // whenever `reference_prices` changes. Guarded by answer_path_mutex.
  std::map<std::string, boost::json::value, std::less<>> reference_price_by_model;
  std::string theme = "day";
  std::string interface_language;
  // index.json as last read or written, by digest: at ten thousand sessions its
  // text is tens of megabytes, held for nothing but the check before each write.
  std::optional<core::ContentDigest> index_digest;  // none: index.json did not exist
  std::optional<TraceWriterLease> writer_lease;
  std::optional<std::string> retention_notice;
  std::optional<std::string> blocking_error;
  // The blocking error when it came from running out of descriptors: it stands only
  // while they are short (see block_trace_writes).
  std::optional<std::string> descriptor_shortage_error;
  TraceIndex index;
  std::weak_ptr<TraceStore> self_ref;
  std::map<std::string, boost::json::object> classification_overlay;
  std::map<std::string, boost::json::object> usage_overlay;
  std::uint64_t detail_limit_bytes = 0;
  // Sessions that a request or a batch being written is using: no deletion touches
  // their files. Guarded by answer_path_mutex.
  std::map<std::string, std::uint64_t> active_sessions;
  std::set<std::string> dirty_sessions;
  std::uint64_t statistics_revision = 0;
  bool gateway_running = false;
  bool auto_cleanup = false;
  bool usage_only_mode = false;
  bool background_statistics = true;
  bool rebuild_all = false;

  // The index in memory holds records that index.json does not yet hold.
  bool index_dirty = false;
  std::chrono::steady_clock::time_point index_written_at{};
  // How long the last attempt to write index.json took, lease included: the writer
  // waits longer between writes as it grows dearer.
  std::chrono::steady_clock::duration index_write_cost{};
  IndexFileStamp index_stamp;
  // index.json being written by a thread of its own while the writer goes on
  // storing batches; its outcome is taken in with the mutex held (see
  // finish_index_write), before anything else reads, checks or writes the file.
  std::shared_ptr<IndexWriteInFlight> index_write;
  // Running size of the trace root; none until the next full count.
  std::optional<std::uint64_t> folder_bytes;
  // Session id to its position in index "sessions", filed by the id's lookup_hash;
  // checked on every use. It covers the first `summary_positions_seen` entries,
  // the last of which had the id `summary_positions_last_id`: entries appended
  // since are added to it, so a session that is not listed is known absent without
  // looking at the others. Whatever removes, reorders or replaces entries calls
  // forget_summary_positions. Hashes, not texts: the tables hold an entry for every
  // session in the index, and the texts made up most of what they held.
  std::unordered_multimap<std::uint64_t, std::size_t> summary_positions;
  std::size_t summary_positions_seen = 0;
  std::string summary_positions_last_id;
  // Conversation key (the overlay's, else the summary's), by its lookup_hash, to the
  // sessions that carried it when they were seen; candidates only, each checked on use.
  std::unordered_multimap<std::uint64_t, std::string> sessions_by_conversation_key;
  // How many index entries those lookups have looked at, in total: a request
  // must not cost more because history grew.
  std::uint64_t summaries_scanned = 0;

  // Shared with the statistics worker without the mutex.
  std::atomic<std::uint64_t> statistics_generation{0};
  std::atomic<bool> statistics_busy{false};

  EventBroadcast events;
  // The dashboard's summaries of session logs; a lock of its own, taken after `mutex`.
  std::shared_ptr<DashboardPageCache> page_cache;

  // Tells the model catalog how a model answered: (data root, provider id, catalog
  // identity, model, status, answer or null, completed) -> an error text, empty
  // when none. Set by the program when it has a catalog; empty: nothing is told.
  // Guarded by answer_path_mutex.
  std::function<std::string(const std::filesystem::path&, std::string_view, std::string_view, std::string_view,
                            unsigned, const boost::json::value&, bool)>
      record_retired_model;
  // What the gateway lets go of once it has been quiet for forget_remembered_after
  // (remembered history steps); the writer calls it without the mutex, before it
  // gives freed pages back. Set by the gateway while it serves. Guarded by mutex.
  std::function<void()> when_quiet;
  // How long the gateway is quiet before the writer lets go of what is remembered
  // for the next exchanges and calls when_quiet. Guarded by mutex.
  std::chrono::milliseconds forget_remembered_after = kForgetRememberedAfter;

  // The queue of finished records and the writer thread that drains it; set by
  // open_trace_store.
  std::shared_ptr<TraceWriterQueue> writer;
  // While the gateway serves, finished records are handed to the writer without
  // waiting for them to be written: the gateway's threads never wait on a disk.
  // Read without the mutex, which a writing batch holds.
  std::atomic<bool> queued_delivery{false};
  // A batch whose files are being written with the mutex let go; every other
  // batch waits for it on `batch_done` (with the mutex), so lines keep their order.
  bool batch_in_flight = false;
  std::condition_variable_any batch_done;
};

using TraceStoreHandle = std::shared_ptr<TraceStore>;

// traceWarningGB as the store's detail limit in bytes (saturating; negative or NaN gives 0).
std::uint64_t detail_limit_from_gib(double gib);

// Opens the store of a trace root. A damaged index.json stays on disk and blocks writes.
// `interface_language` is the system's interface language until the core copies the setting in.
std::expected<TraceStoreHandle, std::string> open_trace_store(const std::filesystem::path& trace_root,
                                                              std::uint64_t detail_limit_bytes, bool auto_cleanup,
                                                              const std::filesystem::path& data_root,
                                                              std::string interface_language);

boost::json::value new_trace_index();

// index.json's text of the index, byte for byte what writing its tree gives.
void append_index_text(std::string& out, const TraceIndex& index);

// The functions below take the store with its mutex held.
// Each first waits for an index.json write in flight and takes in its outcome.
std::expected<void, std::string> persist_trace_index(TraceStore& store);
std::expected<void, std::string> check_trace_index_unchanged(TraceStore& store);
// The cheap form of that check, by file identity and size, for every batch of appends.
// While the store's own write of the file is in flight the file is changing by
// that write, which itself refuses to replace a file changed by anyone else.
std::expected<void, std::string> check_trace_index_stamp(TraceStore& store);
IndexFileStamp index_file_stamp(const std::filesystem::path& trace_root);
// index.json's text as a write of it now would write it.
std::string index_text_to_write(const TraceStore& store);

// index.json's text as it stands, taken with the store's mutex held, to be written
// out on another thread: at thousands of sessions writing out the summaries takes
// a good part of a second, and the writer holds the store for every batch.
class IndexTextCopy {
 public:
  explicit IndexTextCopy(const TraceStore& store);
  // The text index_text_to_write gave when this was taken.
  std::string text() &&;

 private:
  std::size_t room_ = 0;
  std::string head_;  // the whole text when the summaries were not held
  std::optional<TraceIndex::SessionsCopy> sessions_;
  std::string tail_;
};
// Replaces index.json if it still holds `expected`. A change found here, however
// it was found, is told in the index's own words. `copied_at`: when the text was
// taken from an index that session files went on being appended to meanwhile.
core::Done replace_index_file(const std::filesystem::path& trace_root, const core::ContentDigest& expected,
                              std::string_view bytes,
                              std::optional<std::chrono::system_clock::time_point> copied_at = std::nullopt);
// index.json now holds the text of `digest`, written at `written_at`: the store's
// record of the file, the folder's running size and the viewers follow.
void take_in_written_index(TraceStore& store, const core::ContentDigest& digest, const IndexFileStamp& stamp,
                           std::chrono::steady_clock::time_point written_at);
// Folds one session summary into index "usageOnly". A "usageOnly" that is neither
// an object nor null came from outside and is left as it is, with a refusal.
std::expected<void, std::string> summarize_usage(TraceStore& store, const boost::json::value& summary);
void forget_session_state(TraceStore& store, const std::string& session_id);
// Index "sessions" was changed other than by appending to it.
void forget_summary_positions(TraceStore& store);
// What the store's lookup tables file a session id or a conversation key under.
inline std::uint64_t lookup_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }
// A session now also goes by this conversation key (overlay or summary).
void note_conversation_key(TraceStore& store, const std::string& session_id, const boost::json::value& key);
bool is_dirty_session(const TraceStore& store, const boost::json::value& summary);
void release_trace_writer_lease(TraceStore& store);

// Orders records by "startedAt", then "id" (missing texts as empty), bytewise.
bool record_order(const boost::json::value& a, const boost::json::value& b);

// A lease for one operation when the store holds none: installed in `writer_lease`
// for the operation's duration and ended when the guard goes, success or not.
class TemporaryLease {
 public:
  static std::expected<TemporaryLease, std::string> take(TraceStore& store);
  TemporaryLease(TemporaryLease&& other) noexcept : store_(std::exchange(other.store_, nullptr)) {}
  TemporaryLease& operator=(TemporaryLease&&) = delete;
  ~TemporaryLease();
  // True when this operation took the lease itself; false under the gateway's.
  bool temporary() const { return store_ != nullptr; }

 private:
  explicit TemporaryLease(TraceStore* store) : store_(store) {}
  TraceStore* store_;  // null when the store already held a lease
};

}  // namespace qv::traces
