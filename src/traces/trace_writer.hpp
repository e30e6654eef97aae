#pragma once

// The one writer of finished trace records. Records wait in a queue bounded in
// bytes; the writer thread takes whatever is queued as one batch: the lines of
// each session file are appended with one flush, the content blocks of each
// session go into its store in one transaction, and the summaries are brought up
// to date once. index.json is written at most about once a second while the
// gateway holds the writer lease, and whenever that lease is released; a crash
// therefore loses at most the index's last second, which the next open rebuilds
// from the session files.
//
// Whoever holds the store mutex may drain the queue itself (a synchronous store,
// the release of the lease), so the order in which records were queued is the
// order of their lines however they arrive.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "net/awaitable.hpp"
#include "traces/content_store.hpp"
#include "traces/trace_store.hpp"

namespace qv::traces {

// What the queued records and the batch being stored may hold together, counted as
// their text (the batch, once it has made its lines and blocks, as those); held as
// parsed values they take two to three times that. Under load that does not let up
// the queue stays at its bound, whatever it is, so the bound is what the program
// holds: 16 clients sending 100 KB conversations without a pause peaked at
// 255-273 MB with 64 MB here and at 138-140 MB with 12 MB. It also sets how many
// records a batch gathers, and each session's files are synced once a batch:
// sixteen conversations with a session key were served a fifth slower (1,010-1,024
// against 1,304-1,316 requests a second), the other roads as fast.
inline constexpr std::size_t kWriterQueueBytes = 12ULL * 1024 * 1024;
inline constexpr std::chrono::milliseconds kIndexWriteInterval{1000};
// index.json holds every record's cost, so writing it costs more as history grows:
// the writer spends at most about this share of its time on it, writing less often.
inline constexpr unsigned kIndexWriteTimeShare = 10;
// After a record of this many message bytes is stored, the allocator gives its pages back.
inline constexpr std::uint64_t kTrimAfterBytes = 1024 * 1024;

using TraceOutcome = std::expected<void, std::string>;

// What the writer works out of a record before it takes the store, since none of
// it depends on the store: the credentials are redacted, the request classified,
// and the line's large texts moved out into content blocks.
struct StagedRecord {
  boost::json::object classification;
  // The line's members already written (`"key":value`, in the written key order),
  // still without its session's fields, so that the writer, which holds the store,
  // only joins them with those.
  std::vector<std::pair<std::string, std::string>> written_members;
  boost::json::object refs;  // where each moved text was
  ContentBlocks blocks;
  std::optional<std::string> failure;  // why the record has no line
};

// Who stages a queued record: a helper that staged it ahead, while it waited in
// the queue, or the writer once it takes the record. Whoever moves `state` from
// `unclaimed` to `staging` stages it; the writer waits for `staged` before it
// reads or frees the record.
struct StagingClaim {
  enum : int { unclaimed = 0, staging = 1, staged = 2 };
  std::atomic<int> state{unclaimed};
};

struct PendingRecord {
  boost::json::object record;
  std::string session_key;
  std::size_t bytes = 0;
  // Told the record's outcome once it is written or refused; empty: a failure is
  // reported on standard error.
  std::function<void(const TraceOutcome&)> done;
  std::optional<StagedRecord> staged = std::nullopt;
  std::shared_ptr<StagingClaim> claim = nullptr;  // set when a helper may stage it ahead
};

struct TraceWriterQueue {
  std::mutex mutex;
  std::condition_variable wake;  // the writer thread waits here
  std::condition_variable room;  // blocking submitters wait here
  // All below guarded by mutex.
  std::deque<PendingRecord> items;
  std::size_t queued_bytes = 0;
  // Bytes of the batch the writer took and has not stored yet: they count against
  // the bound until then, or the queue would fill up again behind every batch.
  std::size_t batch_bytes = 0;
  std::size_t byte_limit = kWriterQueueBytes;
  std::vector<std::function<void()>> room_waiters;  // suspended coroutines
  bool retention_due = false;
  bool index_pending = false;
  std::chrono::steady_clock::time_point index_deadline{};
  // An index.json write in flight has finished: the writer takes in its outcome.
  bool index_written = false;
  bool stopping = false;
  std::thread thread;
  // The writer thread while it drains: only there may a batch let go of the store mutex.
  std::thread::id draining_thread;
  // Set while the writer stages a batch it took, without the store mutex; a drain
  // on another thread waits for that batch, so that records keep their order.
  // Cleared with the store mutex held, then `batch_done` is notified.
  std::atomic<bool> staging{false};
  // Threads that stage the records of a batch, and write its sessions, side by side.
  std::unique_ptr<boost::asio::thread_pool> stagers;
  std::size_t stager_count = 0;
  // Threads that stage records while they wait in the queue, so that the writer,
  // which stores one batch at a time, finds the next one staged when it takes it.
  // Their own threads: the writer's helpers are never queued behind them.
  std::unique_ptr<boost::asio::thread_pool> ahead;
  // Threads that write a batch's session files side by side.
  std::unique_ptr<boost::asio::thread_pool> file_writers;
  // Bytes of the queued records handed to `ahead` (guarded by mutex): a staged
  // record holds its texts twice, so only this much of the queue is staged early.
  std::size_t ahead_bytes = 0;
};

// An index.json write of the writer's, off its thread. Only that thread touches
// the fields below `finished` until it is set; then only whoever holds the store
// mutex, which joins the thread.
struct IndexWriteInFlight {
  std::thread thread;
  std::chrono::steady_clock::time_point started{};
  std::atomic<bool> finished{false};
  bool replaced = false;  // the new text took the old one's place
  TraceOutcome outcome;
  core::ContentDigest digest;
  IndexFileStamp stamp;
  std::chrono::steady_clock::time_point ended{};
};

// Store mutex held: whether the index.json write in flight, if any, is done.
bool index_write_finished(const TraceStore& store);
// Store mutex held: waits for the index.json write in flight, if any, and takes
// in its outcome as a write on the writer's own thread would have left it: a
// failure blocks later writes and is answered.
TraceOutcome finish_index_write(TraceStore& store);
// Tests: runs on an index.json write's own thread before it writes (empty: nothing).
void set_index_write_hook_for_test(std::function<void()> hook);

// How many session files of a batch are written at once.
inline constexpr std::size_t kFileWriters = 16;
// How much of the queue is staged before the writer takes it.
inline constexpr std::size_t kStageAheadBytes = 16ULL * 1024 * 1024;

// Started by open_trace_store; stopped (after writing what is queued) when the store goes.
void start_trace_writer(TraceStore& store);
void stop_trace_writer(TraceStore& store);

// Queues a finished record. While the queue is full the coroutine waits without
// holding its thread; a record is never dropped. A failure to store it is reported
// on standard error and, while the gateway runs, blocks later writes.
net::Awaitable<void> submit_trace_record(TraceStoreHandle store, boost::json::object record,
                                         std::string session_key);
// Queues a finished record at once, past the bound if need be, without the store
// mutex; `done` is told the outcome on the writer's side with the store mutex held.
// Those who hand records over this way wait for room with trace_queue_room.
void post_trace_record(const TraceStoreHandle& store, boost::json::object record, std::string session_key,
                       std::function<void(const TraceOutcome&)> done);
// Resumes once the queue is below its bound, without holding the coroutine's thread.
net::Awaitable<void> trace_queue_room(TraceStoreHandle store);
// The same for callers that are not coroutines: blocks the calling thread while
// the queue is full. Never call it from a network thread or with the store mutex held.
void enqueue_trace_record(const TraceStoreHandle& store, boost::json::object record, std::string session_key);
// Queues the record and waits for its outcome. Same restrictions as enqueue.
TraceOutcome write_trace_record(const TraceStoreHandle& store, boost::json::object record,
                                std::string session_key);
// Writes everything queued so far, and index.json when it lags; the index write's
// outcome. Locks the store.
TraceOutcome flush_trace_writer(const TraceStoreHandle& store);

// Store mutex held: writes what is queued as one batch; with `force_index`
// index.json is written now when it lags, otherwise when it is due.
TraceOutcome drain_trace_queue(TraceStore& store, bool force_index);
// Store mutex held: queues the record without waiting for room.
void enqueue_locked(TraceStore& store, PendingRecord pending);
// Store mutex held: the retention runs on the writer thread soon.
void request_trace_retention(TraceStore& store);

// Runs work(0) .. work(count - 1) side by side on the writer's helper threads and
// the calling thread, each taking the next item when done with one, and returns
// once all are done; one after the other without a writer. `work` must not throw.
void side_by_side(TraceWriterQueue* queue, std::size_t count, const std::function<void(std::size_t)>& work);
// The same for the files of a batch's sessions, on threads that mostly wait for
// the disk's syncs: as many run at once as the batch has sessions, up to
// kFileWriters, so that their syncs go to the disk together.
void files_side_by_side(TraceWriterQueue* queue, std::size_t count, const std::function<void(std::size_t)>& work);

// The writer's batch, its records let go of (their lines and blocks made), holds
// only `bytes` until it is stored: the rest of its room goes back to those
// waiting for it. Call it on the writer's thread, without the queue's mutex.
void shrink_batch_room(TraceWriterQueue& queue, std::size_t bytes);

// What a queued record counts against the queue's bound: about its JSON text's length.
std::size_t approximate_json_bytes(const boost::json::value& value);

}  // namespace qv::traces
