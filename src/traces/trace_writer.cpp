#include "traces/trace_writer.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <iostream>
#include <latch>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include "core/guarded_file.hpp"
#include "net/thread_caches.hpp"
#include "platform/allocator.hpp"
#include "traces/content_store.hpp"
#include "traces/json_access.hpp"
#include "traces/messages.hpp"
#include "traces/retention.hpp"
#include "traces/session_files.hpp"

namespace qv::traces {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void report_failure(const std::string& message) { std::cerr << msg::kCaptureFailedPrefix << message << '\n'; }

// A record larger than the whole bound is still taken, alone, so that nothing waits forever.
bool has_room(const TraceWriterQueue& queue, std::size_t bytes) {
  const bool idle = queue.items.empty() && queue.batch_bytes == 0;
  return idle || queue.queued_bytes + queue.batch_bytes + bytes <= queue.byte_limit;
}

// Those waiting for room are woken; the caller let go of the queue's mutex.
void wake_room_waiters(TraceWriterQueue& queue, std::vector<std::function<void()>> waiters) {
  queue.room.notify_all();
  for (auto& waiter : waiters) waiter();
}

bool claim_staging(StagingClaim& claim) {
  int expected = StagingClaim::unclaimed;
  return claim.state.compare_exchange_strong(expected, StagingClaim::staging);
}

void stage_one(PendingRecord& pending) {
  try {
    // Writing the line out is the longest part of a record's append: it is done
    // here, side by side, rather than by the writer holding the store.
    stage_trace_record(pending);
  } catch (const std::exception& error) {
    // The record may be half redacted: it is refused rather than staged again.
    pending.staged.emplace();
    pending.staged->failure = error.what();
  }
}

// After the store of `staged`, whoever waits for the record may free it: the
// claim is only touched through the caller's own reference to it.
void stage_claimed(PendingRecord& pending, StagingClaim& claim) {
  stage_one(pending);
  claim.state.store(StagingClaim::staged);
  claim.state.notify_all();
}

// A record handed to the helpers that stage ahead.
struct AheadRecord {
  std::shared_ptr<StagingClaim> claim;
  PendingRecord* record = nullptr;
};

// Queue mutex held. The record's address stays put until the writer has waited
// for its claim: the queue only grows at its end, and its records move to the
// writer's batch by a swap of the whole queue.
[[nodiscard]] AheadRecord push_pending(TraceWriterQueue& queue, PendingRecord pending) {
  queue.queued_bytes += pending.bytes;
  const bool ahead = queue.ahead && !pending.claim && queue.ahead_bytes + pending.bytes <= kStageAheadBytes;
  if (ahead) {
    pending.claim = std::make_shared<StagingClaim>();
    queue.ahead_bytes += pending.bytes;
  }
  queue.items.push_back(std::move(pending));
  if (!ahead) return {};
  return {queue.items.back().claim, &queue.items.back()};
}

// Queue mutex let go, so that the network threads queueing records never wait on
// the helpers' own lock. The writer may have taken, claimed and freed the record
// meanwhile: the helper touches it only if it wins the claim, which the writer
// then waits for.
void stage_ahead(TraceWriterQueue& queue, AheadRecord ahead) {
  if (!ahead.claim) return;
  asio::post(*queue.ahead, [claim = std::move(ahead.claim), record = ahead.record] {
    if (claim_staging(*claim)) stage_claimed(*record, *claim);
  });
}

// Every record a helper claimed is staged once this returns; one nobody claimed
// yet is staged here.
void settle_claims(std::deque<PendingRecord>& records) {
  for (auto& pending : records) {
    if (!pending.claim) continue;
    StagingClaim& claim = *pending.claim;
    if (claim_staging(claim)) {
      stage_claimed(pending, claim);
      continue;
    }
    for (int state = claim.state.load(); state != StagingClaim::staged; state = claim.state.load()) {
      claim.state.wait(state);
    }
  }
}

Clock::duration index_write_interval(const TraceStore& store) {
  return std::max<Clock::duration>(kIndexWriteInterval, store.index_write_cost * kIndexWriteTimeShare);
}

void report_index_failure(TraceStore& store, const std::string& error) {
  if (store.blocking_error != error) report_failure(error);
  block_trace_writes(store, error);
}

std::mutex index_write_hook_mutex;
std::function<void()> index_write_hook;  // tests only

// Writes the index's text out of its copy, then writes, syncs and digests the
// file on its own thread. It touches nothing of the store's: the writer may
// change the index meanwhile.
void write_index_apart(IndexWriteInFlight& write, fs::path trace_root, core::ContentDigest expected,
                       IndexTextCopy copy, std::chrono::system_clock::time_point copied_at,
                       std::shared_ptr<TraceWriterQueue> queue) {
  const fs::path path = trace_root / kIndexFileName;
  if (std::function<void()> hook = [] {
        std::lock_guard lock(index_write_hook_mutex);
        return index_write_hook;
      }()) {
    hook();
  }
  std::string bytes = std::move(copy).text();
  write.outcome = replace_index_file(trace_root, expected, bytes, copied_at);
  if (write.outcome) {
    write.replaced = true;
    write.digest = core::content_digest(bytes);
    write.stamp = index_file_stamp(trace_root);
    // Traces hold whole conversations: the index is the owner's alone.
    write.outcome = core::restrict_to_current_user(path, false);
  }
  std::string().swap(bytes);
  write.ended = Clock::now();
  write.finished.store(true, std::memory_order_release);
  {
    std::lock_guard lock(queue->mutex);
    queue->index_written = true;
  }
  queue->wake.notify_one();
}

// Store mutex held, under the gateway's lease: copies the index as it stands and
// leaves writing out its text to a thread of its own. The copy is all the write
// needs of the store, so the writer goes on storing batches while the text is
// written out and the file written.
TraceOutcome start_index_write(TraceStore& store, Clock::time_point now) {
  if (auto verified = verify_trace_writer_lease(*store.writer_lease); !verified) return verified;
  if (auto unchanged = check_trace_index_stamp(store); !unchanged) return unchanged;
  const auto copied_at = std::chrono::system_clock::now();
  IndexTextCopy copy(store);
  auto write = std::make_shared<IndexWriteInFlight>();
  write->started = now;
  // A batch stored from now on marks the index as lagging again; a failed write
  // marks it so when its outcome is taken in.
  store.index_dirty = false;
  write->thread = std::thread(write_index_apart, std::ref(*write), store.trace_root,
                              store.index_digest.value_or(core::content_digest("")), std::move(copy), copied_at,
                              store.writer);
  store.index_write = std::move(write);
  return {};
}

// index.json when it lags and is due (or now, when forced). A failure while the
// gateway runs blocks later writes, as a failed append does. Under the gateway's
// lease an unforced write runs off the writer's thread; a forced one (a flush, the
// lease's release, the store's close) waits for one in flight and is on disk when
// this returns.
TraceOutcome settle_trace_index(TraceStore& store, bool force) {
  TraceOutcome finished;
  if (store.index_write) {
    if (!force && !index_write_finished(store)) return {};
    // A failed write is tried again when due, as one on this thread would be.
    if (finished = finish_index_write(store); !finished) return finished;
  }
  if (!store.index_dirty) return finished;
  const auto now = Clock::now();
  if (!force && now - store.index_written_at < index_write_interval(store)) return finished;
  if (!force && store.writer_lease && store.writer) {
    TraceOutcome started = start_index_write(store, now);
    if (!started) {
      store.index_write_cost = Clock::now() - now;
      store.index_written_at = now;
      report_index_failure(store, started.error());
    }
    return started;
  }
  auto lease = TemporaryLease::take(store);
  TraceOutcome persisted = lease ? persist_trace_index(store) : TraceOutcome(std::unexpected(lease.error()));
  store.index_write_cost = Clock::now() - now;
  if (!persisted) {
    store.index_written_at = now;
    report_index_failure(store, persisted.error());
  }
  return persisted;
}

// What a drain takes out of the queue at once.
struct TakenBatch {
  std::deque<PendingRecord> records;
  bool retention = false;
  std::size_t largest = 0;  // bytes of the largest record
};

// Takes what is queued. The writer (`staging`) marks the batch as its own until it
// is stored; another drain (`store_lock` held) takes nothing while such a batch
// is out, since its records came first.
TakenBatch take_queued(TraceWriterQueue& queue, bool staging, std::condition_variable_any* batch_done = nullptr,
                       std::mutex* store_lock = nullptr) {
  TakenBatch taken;
  std::vector<std::function<void()>> waiters;
  for (;;) {
    {
      std::lock_guard lock(queue.mutex);
      if (staging || !queue.staging) {
        taken.records.swap(queue.items);
        queue.ahead_bytes = 0;
        // The writer's batch keeps its room until it is stored; a drain stores
        // what it took before it returns.
        if (staging) queue.batch_bytes = queue.queued_bytes;
        queue.queued_bytes = 0;
        taken.retention = std::exchange(queue.retention_due, false);
        if (!staging) waiters.swap(queue.room_waiters);
        // A due retention counts as part of the batch: a drain must not return before it ran.
        if (staging && (!taken.records.empty() || taken.retention)) queue.staging = true;
        break;
      }
    }
    // The writer clears `staging` with the store mutex held, which this wait lets go.
    batch_done->wait(*store_lock);
  }
  for (const auto& pending : taken.records) taken.largest = std::max(taken.largest, pending.bytes);
  wake_room_waiters(queue, std::move(waiters));
  return taken;
}

// The writer's batch is stored (or failed): its room is free again.
void release_batch_room(TraceWriterQueue& queue) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(queue.mutex);
    queue.batch_bytes = 0;
    waiters.swap(queue.room_waiters);
  }
  wake_room_waiters(queue, std::move(waiters));
}

}  // namespace

void shrink_batch_room(TraceWriterQueue& queue, std::size_t bytes) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(queue.mutex);
    if (bytes >= queue.batch_bytes) return;
    // Never zero while the batch is out: an empty queue with no batch is idle,
    // and an idle queue takes any record, however large.
    queue.batch_bytes = std::max<std::size_t>(bytes, 1);
    waiters.swap(queue.room_waiters);
  }
  wake_room_waiters(queue, std::move(waiters));
}

namespace {

// Store mutex held: appends a taken batch, tells each record's outcome, runs a
// due retention and brings index.json up to date when due (now with `force_index`).
TraceOutcome store_taken(TraceStore& store, TakenBatch& taken, bool force_index) {
  // A drain on another thread stages what the helpers have not (the writer's own
  // batch is staged already).
  settle_claims(taken.records);
  if (!taken.records.empty()) {
    auto outcomes = append_trace_batch(store, taken.records);
    for (std::size_t at = 0; at < taken.records.size(); ++at) {
      if (taken.records[at].done) {
        taken.records[at].done(outcomes[at]);
      } else if (!outcomes[at]) {
        report_failure(outcomes[at].error());
      }
    }
  }
  if (taken.retention) apply_trace_retention(store);
  TraceOutcome index = settle_trace_index(store, force_index);
  if (const auto queue = store.writer) {
    {
      std::lock_guard lock(queue->mutex);
      // Only a held lease waits for its index; otherwise each batch wrote its own.
      // A write in flight wakes the writer when it ends.
      queue->index_pending = store.index_dirty && store.writer_lease.has_value() && !store.index_write;
      queue->index_deadline = store.index_written_at + index_write_interval(store);
    }
    queue->wake.notify_one();
  }
  return index;
}

// Records staged ahead are only waited for; the others are staged side by side.
void stage_batch(TraceWriterQueue& queue, std::deque<PendingRecord>& records) {
  side_by_side(&queue, records.size(), [&records](std::size_t at) {
    PendingRecord& pending = records[at];
    if (!pending.claim) {
      stage_one(pending);
    } else if (claim_staging(*pending.claim)) {
      stage_claimed(pending, *pending.claim);
    }
  });
  settle_claims(records);
}

// The threads that staged and wrote the records give back their allocator caches,
// so that the pages those hold go back with the rest.
void give_back_thread_caches(TraceWriterQueue& queue) {
  if (queue.stagers) net::give_back_thread_caches(*queue.stagers, queue.stager_count);
  if (queue.ahead) net::give_back_thread_caches(*queue.ahead, queue.stager_count);
  if (queue.file_writers) net::give_back_thread_caches(*queue.file_writers, kFileWriters - 1);
  net::give_back_blocking_thread_caches();
  platform::give_back_thread_cache();
}

void writer_loop(TraceStore* store, TraceWriterQueue* queue) {
  // The allocator keeps the pages of freed bodies, scattered over the threads'
  // arenas, and the process would hold several times what it uses. Giving them
  // back walks every arena and costs the whole process a TLB flush per range,
  // over a second of the writer's time on a heap busy with 16 clients, during
  // which nothing is stored and every client waits for queue room: the pages go
  // back once the gateway has been quiet for a moment and after a large record,
  // never on a clock under unbroken load, when the freed pages are soon reused.
  constexpr auto kQuietBeforeTrim = std::chrono::milliseconds(500);
  auto last_batch = Clock::now();
  // The quiet the remembered things wait for is counted from the last exchange
  // stored: the index's own writes, which follow a burst by seconds, would put
  // their letting go off by as much.
  auto last_records = last_batch;
  bool trim_owed = false;
  // What is remembered for a conversation's next exchanges (block digests, history
  // steps, open stores) spares the next turn the whole history: it is let go of
  // only after a longer quiet than the trim's.
  bool forget_owed = false;
  std::chrono::milliseconds forget_after = kForgetRememberedAfter;
  for (;;) {
    bool quiet = false;
    {
      std::unique_lock lock(queue->mutex);
      for (;;) {
        if (queue->stopping) return;
        if (!queue->items.empty() || queue->retention_due || std::exchange(queue->index_written, false)) break;
        const auto now = Clock::now();
        std::optional<Clock::time_point> until;
        if (queue->index_pending) {
          if (now >= queue->index_deadline) break;
          until = queue->index_deadline;
        }
        if (trim_owed || forget_owed) {
          const auto quiet_at = trim_owed ? last_batch + kQuietBeforeTrim
                                          : std::max(last_batch + kQuietBeforeTrim, last_records + forget_after);
          if (now >= quiet_at) {
            quiet = true;
            break;
          }
          until = until ? std::min(*until, quiet_at) : quiet_at;
        }
        if (until) {
          queue->wake.wait_until(lock, *until);
        } else {
          queue->wake.wait(lock);
        }
      }
    }
    if (quiet) {
      std::function<void()> when_quiet;
      bool forgetting = false;
      {
        // A reader that took the whole index as a tree left it so; the summaries
        // go back to their texts before the freed pages are given back.
        std::lock_guard lock(store->mutex);
        store->index.hold();
        when_quiet = store->when_quiet;
        forget_after = store->forget_remembered_after;
        forgetting = forget_owed && Clock::now() >= last_records + forget_after;
        if (forgetting) store->index.fit();
      }
      if (forgetting) {
        // The first records after the pause remember it again.
        forget_remembered_blocks();
        close_idle_content_stores();
        if (when_quiet) when_quiet();
        give_back_thread_caches(*queue);
        forget_owed = false;
      }
      platform::give_back_free_memory();
      trim_owed = false;
      continue;
    }
    TakenBatch taken = take_queued(*queue, true);
    // The pages a very large exchange freed on its way here go back before its
    // record is staged, which holds the exchange again for a moment: a 16 MB answer
    // line peaked 0.5-0.7 copies of itself higher without. Such records are rare,
    // and a trim costs the writer dearly on a busy heap.
    constexpr std::size_t kTrimBeforeStagingBytes = 8 * 1024 * 1024;
    if (taken.largest >= kTrimBeforeStagingBytes) platform::give_back_free_memory();
    // Staging copies, scans and hashes the large texts: it runs without the store
    // mutex, which the gateway's threads take for every exchange, and a batch's
    // records are staged side by side.
    stage_batch(*queue, taken.records);
    try {
      std::lock_guard lock(store->mutex);
      queue->draining_thread = std::this_thread::get_id();
      try {
        (void)store_taken(*store, taken, false);
      } catch (...) {
        queue->staging = false;
        store->batch_done.notify_all();
        throw;
      }
      queue->staging = false;
      store->batch_done.notify_all();
      queue->draining_thread = {};
    } catch (const std::exception& error) {
      queue->draining_thread = {};
      report_failure(error.what());
    }
    release_batch_room(*queue);
    const bool stored_records = !taken.records.empty();
    // Freeing a batch's records (every body, and the tree of each) is left to a
    // helper thread, so that the writer is ready for the next batch at once.
    if (queue->stagers && stored_records) {
      asio::post(*queue->stagers, [records = std::move(taken.records)]() mutable { records.clear(); });
    }
    const auto now = Clock::now();
    last_batch = now;
    trim_owed = true;
    if (stored_records) {
      last_records = now;
      forget_owed = true;
    }
    if (taken.largest >= kTrimAfterBytes) {
      platform::give_back_free_memory();
      trim_owed = false;
    }
  }
}

std::size_t approximate_bytes(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string: return value.get_string().size() + 2;
    case json::kind::array: {
      std::size_t total = 2;
      for (const auto& element : value.get_array()) total += approximate_bytes(element) + 1;
      return total;
    }
    case json::kind::object: {
      std::size_t total = 2;
      for (const auto& entry : value.get_object()) total += entry.key().size() + 4 + approximate_bytes(entry.value());
      return total;
    }
    default: return 8;
  }
}

std::size_t approximate_record_bytes(const json::object& record) {
  // A place the record leaves null for the client's body counts as that body: what
  // a queued record holds until it is written grows with what it stands for, and
  // the bound would otherwise let twice as many such records wait.
  const std::size_t marked = (record.contains(kRecordSentAsClientKey) ? 1 : 0) +
                             (record.contains(kRecordNormalizedAsClientKey) ? 1 : 0);
  std::size_t total = 2;
  std::size_t client_body = 0;
  for (const auto& entry : record) {
    const json::object* request = marked != 0 && entry.key() == "request" ? entry.value().if_object() : nullptr;
    if (request == nullptr) {
      total += entry.key().size() + 4 + approximate_bytes(entry.value());
      continue;
    }
    // The client's body is sized once, as part of its request and for the places marked.
    std::size_t request_total = 2;
    for (const auto& member : *request) {
      const std::size_t bytes = approximate_bytes(member.value());
      if (member.key() == "body") client_body = bytes;
      request_total += member.key().size() + 4 + bytes;
    }
    total += entry.key().size() + 4 + request_total;
  }
  // Events still to be read out of the upstream body hold it about twice more once read.
  std::size_t events = 0;
  if (record.contains(kRecordEventReceiptsKey)) {
    events = 2 * as_string(member(record.if_contains("upstream"), "rawBody")).value_or("").size();
  }
  return total + marked * client_body + events;
}

}  // namespace

std::size_t approximate_json_bytes(const json::value& value) { return approximate_bytes(value); }

void set_index_write_hook_for_test(std::function<void()> hook) {
  std::lock_guard lock(index_write_hook_mutex);
  index_write_hook = std::move(hook);
}

bool index_write_finished(const TraceStore& store) {
  return !store.index_write || store.index_write->finished.load(std::memory_order_acquire);
}

TraceOutcome finish_index_write(TraceStore& store) {
  const std::shared_ptr<IndexWriteInFlight> write = std::exchange(store.index_write, nullptr);
  if (!write) return {};
  if (write->thread.joinable()) write->thread.join();
  store.index_write_cost = write->ended - write->started;
  if (write->replaced) {
    take_in_written_index(store, write->digest, write->stamp, write->ended);
  } else {
    store.index_dirty = true;
    store.index_written_at = write->started;
  }
  if (!write->outcome) report_index_failure(store, write->outcome.error());
  return write->outcome;
}

namespace {

void run_side_by_side(asio::thread_pool* pool, std::size_t pool_size, std::size_t count,
                      const std::function<void(std::size_t)>& work) {
  if (count < 2 || pool == nullptr || pool_size == 0) {
    for (std::size_t at = 0; at < count; ++at) work(at);
    return;
  }
  // The calling thread (the writer, which holds up every later batch) takes items
  // for as long as any are left, rather than one and then a wait while the helpers
  // still have items queued: a long record no longer leaves it idle.
  std::atomic<std::size_t> next{0};
  auto take_turns = [&next, &work, count] {
    for (std::size_t at = next.fetch_add(1); at < count; at = next.fetch_add(1)) work(at);
  };
  const std::size_t helpers = std::min(count - 1, pool_size);
  std::latch done(static_cast<std::ptrdiff_t>(helpers));
  for (std::size_t helper = 0; helper < helpers; ++helper) {
    asio::post(*pool, [&done, &take_turns] {
      take_turns();
      done.count_down();
    });
  }
  take_turns();
  done.wait();
}

}  // namespace

void side_by_side(TraceWriterQueue* queue, std::size_t count, const std::function<void(std::size_t)>& work) {
  if (queue == nullptr) return run_side_by_side(nullptr, 0, count, work);
  run_side_by_side(queue->stagers.get(), queue->stager_count, count, work);
}

void files_side_by_side(TraceWriterQueue* queue, std::size_t count, const std::function<void(std::size_t)>& work) {
  if (queue == nullptr || !queue->file_writers) return side_by_side(queue, count, work);
  run_side_by_side(queue->file_writers.get(), kFileWriters - 1, count, work);
}

void start_trace_writer(TraceStore& store) {
  if (store.writer) return;
  auto queue = std::make_shared<TraceWriterQueue>();
  const unsigned stagers = std::min(4u, std::thread::hardware_concurrency() / 2);
  if (stagers > 0) {
    queue->stagers = std::make_unique<asio::thread_pool>(stagers);
    queue->ahead = std::make_unique<asio::thread_pool>(stagers);
    // The calling thread writes files too.
    queue->file_writers = std::make_unique<asio::thread_pool>(kFileWriters - 1);
  }
  queue->stager_count = stagers;
  store.writer = queue;
  queue->thread = std::thread(writer_loop, &store, queue.get());
}

void stop_trace_writer(TraceStore& store) {
  auto queue = store.writer;
  if (!queue) return;
  {
    std::lock_guard lock(queue->mutex);
    queue->stopping = true;
  }
  queue->wake.notify_all();
  if (queue->thread.joinable()) {
    if (queue->thread.get_id() == std::this_thread::get_id()) {
      queue->thread.detach();
    } else {
      queue->thread.join();
    }
  }
  std::lock_guard lock(store.mutex);
  (void)drain_trace_queue(store, true);
}

void enqueue_locked(TraceStore& store, PendingRecord pending) {
  if (!store.writer) {
    std::deque<PendingRecord> batch;
    batch.push_back(std::move(pending));
    auto outcome = append_trace_batch(store, batch).front();
    if (batch.front().done) {
      batch.front().done(outcome);
    } else if (!outcome) {
      report_failure(outcome.error());
    }
    return;
  }
  AheadRecord ahead;
  {
    std::lock_guard lock(store.writer->mutex);
    ahead = push_pending(*store.writer, std::move(pending));
  }
  stage_ahead(*store.writer, std::move(ahead));
}

TraceOutcome drain_trace_queue(TraceStore& store, bool force_index) {
  // The writer thread may be staging or writing a batch with the mutex let go; its
  // records came first, so this drain follows it.
  while (store.batch_in_flight) store.batch_done.wait(store.mutex);
  TakenBatch taken;
  if (const auto queue = store.writer) taken = take_queued(*queue, false, &store.batch_done, &store.mutex);
  return store_taken(store, taken, force_index);
}

void request_trace_retention(TraceStore& store) {
  if (!store.writer) {
    apply_trace_retention(store);
    return;
  }
  {
    std::lock_guard lock(store.writer->mutex);
    store.writer->retention_due = true;
  }
  store.writer->wake.notify_one();
}

void post_trace_record(const TraceStoreHandle& store, json::object record, std::string session_key,
                       std::function<void(const TraceOutcome&)> done) {
  PendingRecord pending{std::move(record), std::move(session_key), 0, std::move(done)};
  pending.bytes = approximate_record_bytes(pending.record);
  auto& queue = *store->writer;
  AheadRecord ahead;
  {
    std::lock_guard lock(queue.mutex);
    ahead = push_pending(queue, std::move(pending));
  }
  queue.wake.notify_one();
  stage_ahead(queue, std::move(ahead));
}

namespace {

// Resumes the coroutine on its own executor once the queue has room for `bytes`,
// holding no thread meanwhile; waiters are woken when room frees up: when a drain takes
// the queue, and when the writer has stored the batch it took.
net::Awaitable<void> wait_for_room(std::shared_ptr<TraceWriterQueue> queue, std::size_t bytes) {
  auto initiation = [queue, bytes](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    auto holder = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [executor, holder] { asio::post(executor, [holder] { (*holder)(); }); };
    std::unique_lock lock(queue->mutex);
    if (has_room(*queue, bytes)) {
      lock.unlock();
      resume();
      return;
    }
    queue->room_waiters.push_back(std::move(resume));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
}

}  // namespace

net::Awaitable<void> trace_queue_room(TraceStoreHandle store) {
  const std::shared_ptr<TraceWriterQueue> queue = store ? store->writer : nullptr;
  if (!queue) co_return;
  // Room for one byte: the queue is below its bound.
  for (;;) {
    {
      std::lock_guard lock(queue->mutex);
      if (has_room(*queue, 1)) co_return;
    }
    co_await wait_for_room(queue, 1);
  }
}

net::Awaitable<void> submit_trace_record(TraceStoreHandle store, json::object record, std::string session_key) {
  PendingRecord pending{std::move(record), std::move(session_key), 0, {}};
  pending.bytes = approximate_record_bytes(pending.record);
  const std::shared_ptr<TraceWriterQueue> queue = store->writer;
  for (;;) {
    std::optional<AheadRecord> ahead;
    {
      std::lock_guard lock(queue->mutex);
      if (has_room(*queue, pending.bytes)) ahead = push_pending(*queue, std::move(pending));
    }
    if (ahead) {
      queue->wake.notify_one();
      stage_ahead(*queue, std::move(*ahead));
      co_return;
    }
    co_await wait_for_room(queue, pending.bytes);
  }
}

void enqueue_trace_record(const TraceStoreHandle& store, json::object record, std::string session_key) {
  PendingRecord pending{std::move(record), std::move(session_key), 0, {}};
  pending.bytes = approximate_record_bytes(pending.record);
  auto& queue = *store->writer;
  std::unique_lock lock(queue.mutex);
  queue.room.wait(lock, [&] { return has_room(queue, pending.bytes); });
  AheadRecord ahead = push_pending(queue, std::move(pending));
  lock.unlock();
  queue.wake.notify_one();
  stage_ahead(queue, std::move(ahead));
}

TraceOutcome write_trace_record(const TraceStoreHandle& store, json::object record, std::string session_key) {
  auto promise = std::make_shared<std::promise<TraceOutcome>>();
  auto future = promise->get_future();
  PendingRecord pending{std::move(record), std::move(session_key), 0,
                        [promise](const TraceOutcome& outcome) { promise->set_value(outcome); }};
  pending.bytes = approximate_record_bytes(pending.record);
  auto& queue = *store->writer;
  AheadRecord ahead;
  {
    std::unique_lock lock(queue.mutex);
    queue.room.wait(lock, [&] { return has_room(queue, pending.bytes); });
    ahead = push_pending(queue, std::move(pending));
  }
  queue.wake.notify_one();
  stage_ahead(queue, std::move(ahead));
  return future.get();
}

TraceOutcome flush_trace_writer(const TraceStoreHandle& store) {
  std::lock_guard lock(store->mutex);
  return drain_trace_queue(*store, true);
}

}  // namespace qv::traces
