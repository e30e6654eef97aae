#include "traces/trace_writer.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "core/guarded_file.hpp"
#include "core/guarded_temp.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"
#include "traces/content_store.hpp"
#include "traces/digests.hpp"
#include "traces/index_diagnosis.hpp"
#include "traces/messages.hpp"
#include "traces/response_capture.hpp"
#include "traces/retention.hpp"
#include "traces/session_files.hpp"
#include "traces/transformed_flag.hpp"
#include "traces/writer_lease.hpp"
#include "json_fixture.hpp"
#include "store_fixture.hpp"

namespace qv::traces {
namespace {

using test::hold_gateway_lease;
using test::open_store;
using test::sample_record;

namespace fs = std::filesystem;
using test::js;

constexpr const char* kCrashRootVariable = "QV_TRACE_WRITER_CRASH_ROOT";

std::size_t line_count(const fs::path& path) {
  std::ifstream in(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

std::size_t conversation_lines(const fs::path& root) {
  return line_count(root / (session_name_for_key("conversation") + ".jsonl"));
}

// Runs `work` on another thread while `held` is locked, and whether it finished
// within `patience`; then lets go of `held` and waits for it.
bool finishes_before_release(std::unique_lock<std::mutex>& held, std::chrono::milliseconds patience,
                             const std::function<void()>& work) {
  auto running = std::async(std::launch::async, work);
  const bool finished = running.wait_for(patience) == std::future_status::ready;
  held.unlock();
  running.get();
  return finished;
}

TEST(TraceWriter, QueuedRecordsKeepTheirOrderAndTheIndexFollowsAtRelease) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  hold_gateway_lease(store);
  {
    std::lock_guard lock(store->mutex);
    store->writer->byte_limit = 4096;  // a few records fill the queue
  }
  boost::asio::io_context io;
  for (int coroutine = 0; coroutine < 2; ++coroutine) {
    boost::asio::co_spawn(
        io,
        [&store, coroutine]() -> net::Awaitable<void> {
          for (std::uint64_t n = 0; n < 40; ++n) {
            co_await submit_trace_record(store, sample_record("k" + std::to_string(coroutine), n, std::string(900, 'x')),
                                         "k" + std::to_string(coroutine));
          }
        },
        boost::asio::detached);
  }
  {
    // Drains on another thread meanwhile, as the line requests do: one taken while
    // the writer stages an earlier batch must wait for it.
    std::atomic<bool> done{false};
    std::thread flusher([&] {
      while (!done) (void)flush_trace_writer(store);
    });
    io.run();
    done = true;
    flusher.join();
  }
  for (std::uint64_t n = 40; n < 45; ++n) enqueue_trace_record(store, sample_record("k0", n), "k0");
  ASSERT_TRUE(write_trace_record(store, sample_record("k1", 40), "k1").has_value());
  {
    std::lock_guard lock(store->mutex);
    release_trace_writer_lease(*store);
    store->gateway_running = false;
  }
  const fs::path file = root / (session_name_for_key("k0") + ".jsonl");
  std::ifstream in(file);
  std::uint64_t turn = 0;
  for (std::string line; std::getline(in, line);) {
    ++turn;
    EXPECT_EQ(js(line).at("turn"), turn);
    EXPECT_EQ(js(line).at("id"), json::value("trace-" + std::to_string(turn - 1)));
  }
  EXPECT_EQ(turn, 45u);
  auto diagnosis = diagnose_trace_index(root.path());
  ASSERT_TRUE(diagnosis.has_value()) << diagnosis.error();
  EXPECT_TRUE(diagnosis->at("staleIndexedFiles").as_array().empty()) << core::write_json(*diagnosis);
  EXPECT_TRUE(diagnosis->at("unindexedFiles").as_array().empty());
  EXPECT_EQ(diagnosis->at("indexedSessions"), 2);
}

// The sessions of one batch are written side by side; a session whose files
// cannot be written fails its own records and no other session's.
TEST(TraceWriter, EachSessionOfABatchSucceedsOrFailsOnItsOwn) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  hold_gateway_lease(store);
  const std::vector<std::string> keys{"a", "b", "c", "d", "e"};
  const std::string long_prompt(3000, 'p');
  for (const auto& key : keys) ASSERT_TRUE(write_trace_record(store, sample_record(key, 0, long_prompt), key));
  const fs::path broken = root / (session_name_for_key("b") + ".jsonl");
  ASSERT_TRUE(fs::exists(content_store_path(broken)));
  // The lines of "b" still point into its store: a new one is refused.
  fs::remove(content_store_path(broken));
  // "f" starts in this batch, and its store cannot be made: its log goes too.
  const fs::path unmade = root / (session_name_for_key("f") + ".jsonl");
  fs::create_directory(content_store_path(unmade));
  // "c" lost its log but not its store: the store is written into, not made anew.
  fs::remove(root / (session_name_for_key("c") + ".jsonl"));
  // "g" starts in this batch as well, and is stored.
  std::vector<std::string> batch_keys = keys;
  batch_keys.insert(batch_keys.end(), {"f", "g"});

  // One batch, handed straight to the append the writer runs: queued records
  // could be split, since the writer takes what is queued without the store
  // mutex, and a failure blocks the batches after it (by design).
  std::map<std::string, TraceOutcome> outcomes;
  {
    std::deque<PendingRecord> batch;
    for (const auto& key : batch_keys) {
      batch.push_back(PendingRecord{sample_record(key, 1, long_prompt + key), key, 4096, {}});
    }
    std::lock_guard lock(store->mutex);
    auto results = append_trace_batch(*store, batch);
    ASSERT_EQ(results.size(), batch_keys.size());
    for (std::size_t at = 0; at < batch_keys.size(); ++at) outcomes.emplace(batch_keys[at], results[at]);
  }
  ASSERT_EQ(outcomes.size(), batch_keys.size());
  for (const auto& key : batch_keys) {
    const fs::path file = root / (session_name_for_key(key) + ".jsonl");
    // No new store's file is left unfinished, whether it was taken or not.
    EXPECT_FALSE(fs::exists(unfinished_content_store_path(file))) << key;
    if (key == "c" || key == "g") {
      EXPECT_TRUE(outcomes.at(key).has_value()) << key << ": " << outcomes.at(key).error();
      EXPECT_EQ(line_count(file), 1u) << key;
      EXPECT_TRUE(fs::exists(content_store_path(file))) << key;
    } else if (key == "f") {
      EXPECT_FALSE(outcomes.at(key).has_value());
      EXPECT_FALSE(fs::exists(file));
    } else if (key == "b") {
      ASSERT_FALSE(outcomes.at(key).has_value());
      EXPECT_EQ(outcomes.at(key).error(), msg::kContentStoreMissing);
      EXPECT_EQ(line_count(file), 1u);
      EXPECT_FALSE(fs::exists(content_store_path(file)));
    } else {
      EXPECT_TRUE(outcomes.at(key).has_value()) << key << ": " << outcomes.at(key).error();
      EXPECT_EQ(line_count(file), 2u) << key;
      std::ifstream in(file);
      std::string line;
      std::getline(in, line);
      std::getline(in, line);
      EXPECT_EQ(js(line).at("turn"), 2) << key;
    }
  }
}

// index.json holds every record's cost, so a long history makes it slow to write:
// the writer then writes it less often than once a second, and still at release.
TEST(TraceWriter, ASlowIndexIsWrittenLessOftenAndStillAtRelease) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  hold_gateway_lease(store);
  const fs::path index = root / "index.json";
  ASSERT_TRUE(write_trace_record(store, sample_record("slow", 0), "slow").has_value());
  ASSERT_TRUE(flush_trace_writer(store).has_value());
  {
    std::lock_guard lock(store->mutex);
    store->index_write_cost = std::chrono::minutes(1);
  }
  ASSERT_TRUE(write_trace_record(store, sample_record("slow", 1), "slow").has_value());
  std::this_thread::sleep_for(kIndexWriteInterval * 2);
  EXPECT_EQ(js(qv::test::read_text(index)).at("sessions").at(0).at("traceCount"), 1);
  {
    std::lock_guard lock(store->mutex);
    release_trace_writer_lease(*store);
    store->gateway_running = false;
  }
  EXPECT_EQ(js(qv::test::read_text(index)).at("sessions").at(0).at("traceCount"), 2);
}

// Holds the writes that reach a test hook (set by `set_hook`) until let go; tells
// when the first arrives.
class HeldWrite {
 public:
  using SetHook = void (*)(std::function<void()>);
  explicit HeldWrite(SetHook set_hook) : set_hook_(set_hook), released_(let_go_.get_future().share()) {}
  void arm() {
    set_hook_([this] {
      if (!entered_once_.exchange(true)) entered_.set_value();
      released_.wait();
    });
  }
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;
  ~HeldWrite() {
    let_go();
    set_hook_({});
  }
  // Whether a write reached the hold (generous: the writer may be slow under load).
  bool wait_entered() { return entered_.get_future().wait_for(std::chrono::minutes(2)) == std::future_status::ready; }
  void let_go() {
    if (!let_go_once_.exchange(true)) let_go_.set_value();
  }

 private:
  SetHook set_hook_;
  std::promise<void> entered_;
  std::promise<void> let_go_;
  std::shared_future<void> released_;
  std::atomic<bool> entered_once_{false};
  std::atomic<bool> let_go_once_{false};
};

// The first index.json write that runs apart from the writer, held until let go.
struct HeldIndexWrite : HeldWrite {
  HeldIndexWrite() : HeldWrite(set_index_write_hook_for_test) {}
};

// Under the gateway's lease: "held" is on disk, then its second record makes the
// writer start an index write that `hold` keeps in flight.
void start_held_index_write(const TraceStoreHandle& store, HeldIndexWrite& hold) {
  ASSERT_TRUE(write_trace_record(store, sample_record("held", 0), "held").has_value());
  ASSERT_TRUE(flush_trace_writer(store).has_value());
  hold.arm();
  {
    std::lock_guard lock(store->mutex);
    store->index_written_at = {};  // due at once
  }
  ASSERT_TRUE(write_trace_record(store, sample_record("held", 1), "held").has_value());
  ASSERT_TRUE(hold.wait_entered());
}

std::map<std::string, std::int64_t> indexed_trace_counts(const fs::path& root) {
  std::map<std::string, std::int64_t> counts;
  const json::value index = js(qv::test::read_text(root / kIndexFileName));
  for (const auto& session : index.at("sessions").as_array()) {
    counts[std::string(session.at("id").as_string())] = session.at("traceCount").to_number<std::int64_t>();
  }
  return counts;
}

// index.json is written on a thread of its own while the writer goes on storing
// records; whatever else flushes, rewrites or closes the index meanwhile waits for
// that write and leaves the file it would have left had the write been done first.
TEST(TraceWriter, WhatComesWhileTheIndexIsWrittenApartFollowsThatWrite) {
  const std::string held = session_name_for_key("held");
  const std::string other = session_name_for_key("other");
  struct Case {
    const char* name;
    // Runs on another thread while the write is held; the handle is the test's only one.
    std::function<TraceOutcome(TraceStoreHandle&)> act;
    std::map<std::string, std::int64_t> counts;
  };
  const std::vector<Case> cases{
      {"a flush", [](TraceStoreHandle& store) { return flush_trace_writer(store); }, {{held, 2}, {other, 1}}},
      {"the lease's release",
       [](TraceStoreHandle& store) -> TraceOutcome {
         std::lock_guard lock(store->mutex);
         release_trace_writer_lease(*store);
         store->gateway_running = false;
         return {};
       },
       {{held, 2}, {other, 1}}},
      {"a session's deletion",
       [&other](TraceStoreHandle& store) -> TraceOutcome {
         std::lock_guard lock(store->mutex);
         if (auto unchanged = check_trace_index_unchanged(*store); !unchanged) return unchanged;
         auto deleted = delete_trace_sessions(*store, other, false);
         if (!deleted) return std::unexpected(deleted.error());
         if (!*deleted) return std::unexpected("not listed");
         return {};
       },
       {{held, 2}}},
      {"the store's close",
       [](TraceStoreHandle& store) -> TraceOutcome {
         store.reset();
         return {};
       },
       {{held, 2}, {other, 1}}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    qv::test::TempDir root;
    auto store = open_store(root.path());
    hold_gateway_lease(store);
    HeldIndexWrite hold;
    start_held_index_write(store, hold);
    // The writer stores records meanwhile, the file changing under it by its own
    // write is no change from outside.
    ASSERT_TRUE(write_trace_record(store, sample_record("other", 0), "other").has_value());
    EXPECT_NE(indexed_trace_counts(root.path()).at(held), 2);

    auto acting = std::async(std::launch::async, [&] { return test_case.act(store); });
    hold.let_go();
    const TraceOutcome outcome = acting.get();
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    if (store) {
      ASSERT_TRUE(flush_trace_writer(store).has_value());
      std::lock_guard lock(store->mutex);
      EXPECT_FALSE(store->blocking_error.has_value()) << store->blocking_error.value_or("");
      EXPECT_FALSE(store->index_write);
    }
    EXPECT_EQ(indexed_trace_counts(root.path()), test_case.counts);
    EXPECT_FALSE(fs::exists(core::guarded_temp_path(root / kIndexFileName)));
  }
}

// The write carries the index as it stood when the write started, although its
// text is written out later on its own thread: what the writer stores meanwhile
// waits for the next write. index.json then carries the time it was copied, so that
// the session files holding records it lacks are not older than it is: a store
// opening after a crash looks again at those files only.
TEST(TraceWriter, AnIndexWrittenApartIsTheIndexAsItWasWhenTheWriteStarted) {
  const std::string held = session_name_for_key("held");
  const std::string other = session_name_for_key("other");
  qv::test::TempDir root;
  auto store = open_store(root.path());
  hold_gateway_lease(store);
  HeldIndexWrite hold;
  start_held_index_write(store, hold);
  ASSERT_TRUE(write_trace_record(store, sample_record("other", 0), "other").has_value());
  ASSERT_TRUE(write_trace_record(store, sample_record("held", 2), "held").has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the file clock's tick
  hold.let_go();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (bool ended = false; !ended && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(store->mutex);
    ended = index_write_finished(*store);
  }
  const std::string written = qv::test::read_text(root / kIndexFileName);
  EXPECT_EQ(indexed_trace_counts(root.path()), (std::map<std::string, std::int64_t>{{held, 2}}));
  for (const std::string& session : {held, other}) {
    EXPECT_GE(fs::last_write_time(root / (session + ".jsonl")), fs::last_write_time(root / kIndexFileName)) << session;
  }
  EXPECT_EQ(written, core::write_json(js(written), core::JsonStyle::pretty));
  ASSERT_TRUE(flush_trace_writer(store).has_value());
  EXPECT_EQ(indexed_trace_counts(root.path()), (std::map<std::string, std::int64_t>{{held, 3}, {other, 1}}));
}

// A write apart from the writer that fails blocks later writes with the message a
// write on the writer's thread gives, and leaves the file it found.
TEST(TraceWriter, AnIndexWriteFailingApartBlocksWritesAsOneOnTheWriterWould) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& index)> meddle;  // while the write is held
    std::function<std::string(const fs::path& index)> message;
  };
  const std::vector<Case> cases{
      {"index.json changed from outside",
       [](const fs::path& index) { qv::test::write_text(index, "{\"sessions\": [], \"version\": 1}\n"); },
       [](const fs::path&) { return std::string(msg::kIndexChangedExternally); }},
      {"index.json changed from outside, same size",
       [](const fs::path& index) {
         std::string text = qv::test::read_text(index);
         text.back() = text.back() == ' ' ? '\t' : ' ';
         qv::test::write_text(index, text);
       },
       [](const fs::path&) { return std::string(msg::kIndexChangedExternally); }},
      {"another writer's temporary",
       [](const fs::path& index) { qv::test::write_text(core::guarded_temp_path(index), "{"); },
       [](const fs::path& index) { return core::temp_exists_message(core::guarded_temp_path(index)); }},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    qv::test::TempDir root;
    const fs::path index = root / kIndexFileName;
    auto store = open_store(root.path());
    hold_gateway_lease(store);
    HeldIndexWrite hold;
    start_held_index_write(store, hold);
    test_case.meddle(index);
    const std::string left = qv::test::read_text(index);
    hold.let_go();

    const TraceOutcome flushed = flush_trace_writer(store);
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error(), test_case.message(index));
    const TraceOutcome later = write_trace_record(store, sample_record("later", 0), "later");
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), test_case.message(index));
    EXPECT_EQ(qv::test::read_text(index), left);
    std::lock_guard lock(store->mutex);
    EXPECT_EQ(store->blocking_error.value_or(""), test_case.message(index));
    fs::remove(core::guarded_temp_path(index));
  }
}

// The writer holds the store for the bookkeeping of a whole batch; what every
// exchange does on a network thread (open its session, find the model's reference
// price, hand its record over, close its session) must not wait for that.
TEST(TraceWriter, AnExchangeNeverWaitsForABatchHoldingTheStore) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  hold_gateway_lease(store);
  std::unique_lock batch(store->mutex);
  const bool finished = finishes_before_release(batch, std::chrono::seconds(30), [&store] {
    auto session = open_trace_session(store, "conversation");
    (void)lookup_reference_price(store, "gpt-4.1");
    post_trace_record(store, sample_record("conversation", 0), "conversation", {});
  });
  ASSERT_TRUE(finished) << "the exchange waited for the store mutex";
  ASSERT_TRUE(flush_trace_writer(store));
  EXPECT_EQ(conversation_lines(root.path()), 1u);
  std::lock_guard lock(store->answer_path_mutex);
  EXPECT_TRUE(store->active_sessions.empty());
}

// The batch the writer took counts against the queue's bound until it is stored:
// otherwise the queue fills up again behind every batch, and a writer that falls
// behind holds twice the bound and more.
TEST(TraceWriter, ABatchBeingStoredKeepsItsRoomInTheQueue) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  hold_gateway_lease(store);
  TraceWriterQueue& queue = *store->writer;
  {
    std::lock_guard lock(queue.mutex);
    queue.byte_limit = 4096;  // one record of 3,000 bytes nearly fills it
  }
  std::unique_lock batch(store->mutex);  // the writer takes its batch, then waits here to store it
  post_trace_record(store, sample_record("conversation", 0, std::string(3000, 'x')), "conversation", {});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (bool taken = false; !taken && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(queue.mutex);
    taken = queue.items.empty();
  }
  const bool queued = finishes_before_release(batch, std::chrono::milliseconds(300), [&store] {
    enqueue_trace_record(store, sample_record("conversation", 1, std::string(3000, 'x')), "conversation");
  });
  EXPECT_FALSE(queued) << "a record was queued beside a batch that already filled the bound";
  ASSERT_TRUE(flush_trace_writer(store));
  EXPECT_EQ(conversation_lines(root.path()), 2u);
}

// Once a batch's lines and blocks are made, the records' bodies are let go of and
// the room they took goes back while the batch's files are written and synced,
// most of a batch's time: a disk slow to sync holds clients back only by what waits
// in the queue. A body of 1.5 MB is packed into a frame of a few hundred bytes, so
// the batch then holds next to nothing.
TEST(TraceWriter, ABatchWritingItsFilesKeepsOnlyTheRoomOfItsLinesAndBlocks) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  hold_gateway_lease(store);
  {
    std::lock_guard lock(store->writer->mutex);
    store->writer->byte_limit = 2 * 1024 * 1024;
  }
  HeldWrite hold(set_batch_write_hook_for_test);
  hold.arm();
  std::promise<TraceOutcome> first;
  post_trace_record(store, sample_record("big", 0, std::string(1536 * 1024, 'x')), "big",
                    [&first](const TraceOutcome& outcome) { first.set_value(outcome); });
  ASSERT_TRUE(hold.wait_entered());
  // 1.5 MB taken and 1 MB more is over the bound; the batch's line and frame are not.
  auto second = std::async(std::launch::async, [&store] {
    enqueue_trace_record(store, sample_record("other", 0, std::string(1024 * 1024, 'y')), "other");
  });
  const bool queued = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  hold.let_go();
  second.get();
  EXPECT_TRUE(queued) << "a record waited for the room of bodies already written into lines and blocks";
  const TraceOutcome stored = first.get_future().get();
  EXPECT_TRUE(stored.has_value()) << stored.error();
  ASSERT_TRUE(flush_trace_writer(store));
  EXPECT_EQ(line_count(root / (session_name_for_key("big") + ".jsonl")), 1u);
  EXPECT_EQ(line_count(root / (session_name_for_key("other") + ".jsonl")), 1u);
}

// A record that leaves the places of the body sent and of the request normalised
// to itself null, saying they are the client's, takes the room in the queue of one
// that holds the copies: it stands for them until it is written, and a bound that
// let twice as many wait would hold twice the memory.
TEST(TraceWriter, ARecordSayingItsBodiesAreTheClientsTakesTheRoomOfTheCopies) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  hold_gateway_lease(store);
  TraceWriterQueue& queue = *store->writer;
  const json::object body{{"model", "m"}, {"input", std::string(20000, 'b')}};
  auto record_of = [&](std::uint64_t n, bool said) {
    json::object record = sample_record("conversation", n);
    record["request"].as_object()["body"] = body;
    record["normalizedRequest"] = said ? json::value(nullptr) : json::value(body);
    record["upstream"] = json::object{{"requestBody", said ? json::value(nullptr) : json::value(body)}};
    if (said) {
      record[kRecordSentAsClientKey] = true;
      record[kRecordNormalizedAsClientKey] = true;
    }
    return record;
  };
  std::unique_lock batch(store->mutex);  // the writer takes the first record, then waits here
  post_trace_record(store, sample_record("conversation", 0), "conversation", {});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (bool taken = false; !taken && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(queue.mutex);
    taken = queue.items.empty();
  }
  post_trace_record(store, record_of(1, false), "conversation", {});
  post_trace_record(store, record_of(2, true), "conversation", {});
  {
    std::lock_guard lock(queue.mutex);
    ASSERT_EQ(queue.items.size(), 2u);
    const std::size_t copies = queue.items[0].bytes;
    const std::size_t said = queue.items[1].bytes;
    EXPECT_GT(copies, 3 * 20000u);
    EXPECT_NEAR(static_cast<double>(said), static_cast<double>(copies), 100.0);
  }
  batch.unlock();
  ASSERT_TRUE(flush_trace_writer(store));
  EXPECT_EQ(conversation_lines(root.path()), 3u);
}

// Records that queue up while the writer stores a batch are staged meanwhile by
// other threads, so the writer finds them ready; they are written in their order,
// credentials redacted and large texts moved out as when the writer stages them.
TEST(TraceWriter, RecordsQueuedBehindABatchAreStagedWhileItIsStored) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  hold_gateway_lease(store);
  TraceWriterQueue& queue = *store->writer;
  ASSERT_TRUE(queue.ahead) << "no helpers to stage ahead on this machine";
  const std::string secret = "sk-" + std::string(40, 's');
  auto record_of = [&secret](std::uint64_t n) {
    json::object record = sample_record("conversation", n, std::string(5000, static_cast<char>('a' + n)) + secret);
    record[kRecordCredentialsKey] = json::array{json::value(secret)};
    return record;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  {
    std::unique_lock batch(store->mutex);  // the writer takes the first record, then waits here
    post_trace_record(store, record_of(0), "conversation", {});
    for (bool taken = false; !taken && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(queue.mutex);
      taken = queue.items.empty();
    }
    for (std::uint64_t n = 1; n <= 4; ++n) post_trace_record(store, record_of(n), "conversation", {});
    bool staged = false;
    while (!staged && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(queue.mutex);
      staged = queue.items.size() == 4 && std::all_of(queue.items.begin(), queue.items.end(), [](const auto& pending) {
                 return pending.claim && pending.claim->state.load() == StagingClaim::staged && pending.staged;
               });
    }
    EXPECT_TRUE(staged) << "the queued records were not staged while the writer waited";
  }
  ASSERT_TRUE(flush_trace_writer(store));
  const fs::path file = root / (session_name_for_key("conversation") + ".jsonl");
  std::ifstream in(file);
  std::uint64_t n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    EXPECT_EQ(line.find(secret), std::string::npos) << "turn " << n + 1;
    auto parsed = core::parse_json(line);
    ASSERT_TRUE(parsed.has_value()) << line;
    EXPECT_EQ(parsed->at("turn"), n + 1);
    EXPECT_TRUE(parsed->as_object().contains("_traceContent")) << "turn " << n + 1;
    auto resolved = resolve_trace_content(file, *parsed);
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    const std::string prompt(resolved->at("request").at("body").at("input").as_string());
    EXPECT_EQ(prompt.substr(0, 5000), std::string(5000, static_cast<char>('a' + n)));
    EXPECT_EQ(prompt.find(secret), std::string::npos);
  }
  EXPECT_EQ(n, 5u);
}

// Runs only as the child of the crash test: appends until it is killed.
TEST(TraceWriter, ChildAppendsUntilKilled) {
  const char* crash_root = std::getenv(kCrashRootVariable);
  if (crash_root == nullptr) GTEST_SKIP() << "runs as the crash test's child";
  auto store = open_store(crash_root);
  hold_gateway_lease(store);
  for (std::uint64_t n = 0;; ++n) {
    // Every fourth record starts a session of its own, as a client without a
    // session key does: a new log and a new content store.
    const std::string key = n % 4 == 3 ? "fresh-" + std::to_string(n) : "burst-" + std::to_string(n % 3);
    json::object record = sample_record(key, n, std::string(n % 2 ? 3000 : 10, 'b'));
    // The first records are on disk before the parent starts its count-down.
    if (n < 20) {
      ASSERT_TRUE(write_trace_record(store, std::move(record), key).has_value());
    } else {
      enqueue_trace_record(store, std::move(record), key);
    }
    if (n == 20) std::ofstream(fs::path(crash_root) / "started").put('1');
  }
}

struct KilledOnExit {
  pid_t pid;
  void kill_now() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }
  ~KilledOnExit() { kill_now(); }
};

TEST(TraceWriter, KilledDuringABurstLeavesFilesTheNextOpenBringsTheIndexUpTo) {
  qv::test::TempDir root;
  for (int round = 0; round < 2; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv(kCrashRootVariable, root.path().c_str(), 1);
      execl("/proc/self/exe", "test_traces", "--gtest_filter=TraceWriter.ChildAppendsUntilKilled", nullptr);
      _exit(127);
    }
    // A child left running would keep the test's output open and hang the run.
    KilledOnExit writer{child};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!fs::exists(root / "started") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(fs::exists(root / "started"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 450 * round));
    writer.kill_now();
    fs::remove(root / "started");

    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    {
      std::lock_guard lock(store->mutex);
      EXPECT_FALSE(store->blocking_error.has_value()) << store->blocking_error.value_or("");
    }
    EXPECT_FALSE(fs::exists(core::guarded_temp_path(root / kIndexFileName)));
    for (const auto& entry : fs::directory_iterator(root.path())) {
      EXPECT_FALSE(entry.path().native().ends_with(kUnfinishedStoreSuffix)) << entry.path();
    }
    auto diagnosis = diagnose_trace_index(root.path());
    ASSERT_TRUE(diagnosis.has_value()) << diagnosis.error();
    EXPECT_EQ(diagnosis->at("indexStatus"), json::value("valid"));
    EXPECT_TRUE(diagnosis->at("staleIndexedFiles").as_array().empty()) << core::write_json(*diagnosis);
    EXPECT_TRUE(diagnosis->at("unindexedFiles").as_array().empty()) << core::write_json(*diagnosis);
    EXPECT_TRUE(diagnosis->at("contentErrors").as_array().empty()) << core::write_json(*diagnosis);
    for (const auto& candidate : diagnosis->at("candidates").as_array()) {
      EXPECT_EQ(candidate.at("malformedRecords"), 0) << core::write_json(candidate);
    }

    // Writing goes on where the files end.
    const fs::path file = root / (session_name_for_key("burst-0") + ".jsonl");
    const std::size_t before = line_count(file);
    ASSERT_TRUE(write_trace_record(store, sample_record("burst-0", 1'000'000), "burst-0").has_value());
    ASSERT_TRUE(flush_trace_writer(store).has_value());
    EXPECT_EQ(line_count(file), before + 1);
    std::lock_guard lock(store->mutex);
    for (const auto& session : store->index.at("sessions").as_array()) {
      if (session.at("id") == json::value(session_name_for_key("burst-0"))) {
        EXPECT_EQ(session.at("traceCount"), before + 1);
      }
    }
  }
}

TEST(TraceWriter, TemporaryIndexLeftByADeadProcessIsRemovedAtOpen) {
  qv::test::TempDir root;
  qv::test::write_text(core::guarded_temp_path(root / kIndexFileName), "{\"sessions\":[");
  auto store = open_store(root.path());
  ASSERT_TRUE(write_trace_record(store, sample_record("k", 1), "k").has_value());
  EXPECT_FALSE(fs::exists(core::guarded_temp_path(root / kIndexFileName)));
  EXPECT_EQ(js(qv::test::read_text(root / kIndexFileName)).at("sessions").as_array().size(), 1u);
}

TEST(TraceWriter, HugePromptsKeepTheIndexSmallAndAnOversizedIndexNeverStopsTheOpen) {
  qv::test::TempDir root;
  const std::string huge(15 * 1024 * 1024, 'q');
  {
    auto store = open_store(root.path());
    for (std::uint64_t n = 0; n < 5; ++n) {
      ASSERT_TRUE(write_trace_record(store, sample_record("big-" + std::to_string(n), n, huge), "big-" + std::to_string(n))
                      .has_value());
    }
    std::lock_guard lock(store->mutex);
    for (const auto& session : store->index.at("sessions").as_array()) {
      EXPECT_EQ(session.at("firstPrompt").as_string().size(), kSummaryTextChars);
    }
  }
  EXPECT_LT(fs::file_size(root / kIndexFileName), 1024u * 1024u);
  // The whole prompt stays in the session.
  const fs::path file = root / (session_name_for_key("big-0") + ".jsonl");
  auto restored = resolve_trace_content(file, js(qv::test::read_text(file)));
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(restored->at("request").at("body").at("input").as_string().size(), huge.size());

  // An index that an older version let grow past the read cap is read once more,
  // cut down, and written back; its own totals survive.
  json::value index = js(qv::test::read_text(root / kIndexFileName));
  for (auto& session : index.at("sessions").as_array()) session.as_object()["firstPrompt"] = huge;
  index.as_object()["usageOnly"] = js(R"({"legacy":[],"nativeUsage":[],"summaries":[{"totalTokens":41}]})");
  qv::test::write_text(root / kIndexFileName, core::write_json(index, core::JsonStyle::pretty));
  ASSERT_GT(fs::file_size(root / kIndexFileName), core::kGuardedTargetCap);
  {
    auto store = open_store(root.path());
    ASSERT_TRUE(store);
    std::lock_guard lock(store->mutex);
    EXPECT_FALSE(store->blocking_error.has_value()) << store->blocking_error.value_or("");
    EXPECT_EQ(store->index.at("usageOnly").at("summaries").as_array().size(), 1u);
  }
  EXPECT_LT(fs::file_size(root / kIndexFileName), 1024u * 1024u);

  // One that cannot be read at all is rebuilt from the session files.
  qv::test::write_text(root / kIndexFileName, std::string(core::kGuardedTargetCap + 10, '['));
  auto store = open_store(root.path());
  ASSERT_TRUE(store);
  std::lock_guard lock(store->mutex);
  EXPECT_FALSE(store->blocking_error.has_value()) << store->blocking_error.value_or("");
  EXPECT_EQ(store->index.at("sessions").as_array().size(), 5u);
  EXPECT_EQ(js(qv::test::read_text(root / kIndexFileName)), store->index);
}

TEST(TraceWriter, KnownCredentialsCarriedByTheRecordAreRedactedEverywhere) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  json::object record = sample_record("k", 1);
  record["response"].as_object()["statusCode"] = 401;
  record["upstream"] = json::object{{"rawBody", R"({"error":"invalid key sk-live-0123456789 for org"})"}};
  record["response"].as_object()["rawBody"] = "key=sk-live-0123456789";
  record["error"] = "401: Bearer sk-live-0123456789 rejected";
  // A credential that contains another is replaced whole, wherever either occurs.
  record[kRecordCredentialsKey] = json::array{"sk-live-0123456789", "Bearer sk-live-0123456789", "ab"};
  ASSERT_TRUE(write_trace_record(store, std::move(record), "k").has_value());
  const std::string text = qv::test::read_text(root / (session_name_for_key("k") + ".jsonl"));
  EXPECT_EQ(text.find("sk-live"), std::string::npos) << text;
  EXPECT_EQ(text.find(kRecordCredentialsKey), std::string::npos) << text;
  EXPECT_EQ(js(text).at("upstream").at("rawBody"), json::value(R"({"error":"invalid key [redacted] for org"})"));
  EXPECT_EQ(js(text).at("error"), json::value("401: [redacted] rejected"));
}

// A gateway record leaves "transformed" for the writer to settle from the two bodies
// it carries; it is settled before the redaction (which could make two different
// bodies read the same), and a flag already settled is kept.
TEST(TraceWriter, AnUnsettledTransformedFlagIsSettledFromTheStoredBodies) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  const json::value client = json::parse(R"({"model":"m","messages":[{"role":"user","content":"a sk-live-0123456789"}]})");
  json::value other_key = client;
  other_key.at("messages").at(0).at("content") = "a sk-live-9876543210";
  json::value renamed = client;
  renamed.at("model") = "n";
  struct Case {
    const char* name;
    json::value sent;  // "upstream"."requestBody"; null: none recorded
    json::value flag;  // what the builder left
    bool stored;
  };
  const Case cases[] = {
      {"the same body", client, kUnsettledTransformed, false},
      {"another model", renamed, kUnsettledTransformed, true},
      {"bodies told apart by a credential only", other_key, kUnsettledTransformed, true},
      {"no body sent", nullptr, kUnsettledTransformed, true},
      {"a flag already settled", renamed, false, false},
  };
  std::uint64_t n = 0;
  for (const auto& c : cases) {
    const std::string key = "settle-" + std::to_string(++n);
    json::object record = sample_record(key, n);
    record["request"].as_object()["body"] = client;
    record["upstream"] = json::object{{"requestBody", c.sent}};
    record["contextChanges"] =
        json::object{{"historyRestored", false}, {"transformed", c.flag}, {"modelRemapped", false}};
    record[kRecordCredentialsKey] = json::array{"sk-live-0123456789", "sk-live-9876543210"};
    ASSERT_TRUE(write_trace_record(store, std::move(record), key).has_value()) << c.name;
    const std::string text = qv::test::read_text(root / (session_name_for_key(key) + ".jsonl"));
    EXPECT_EQ(js(text).at("contextChanges").at("transformed"), c.stored) << c.name;
    EXPECT_EQ(text.find(kUnsettledTransformed), std::string::npos) << c.name;
  }
}

// A body sent upstream as the client sent it, and a request normalised to itself,
// are searched for credentials and written once for every place: what is stored
// must be what redacting and writing each gives, byte for byte, with a credential
// in no body, in all (at the very end of a text, inside JSON kept as text,
// overlapping another), only in a normalised request that differs, or only
// elsewhere in the record; and a body that is only equal as a value (-0.0
// against 0.0) is still stored as it was.
TEST(TraceWriter, ABodySentAsReceivedIsStoredAsRedactingEachGives) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  // The working connection's key is also a saved connection's: it comes twice.
  const std::vector<std::string> secrets{"sk-live-0123456789", "Bearer sk-live-0123456789", "0123456789-tail",
                                         "sk-live-0123456789"};
  auto body_with = [](const std::string& text) {
    return json::object{{"model", "m"},
                        {"temperature", 0.0},
                        {"messages", json::array{json::object{{"role", "user"}, {"content", std::string(1500, 'u') + text}},
                                                 json::object{{"role", "tool"}, {"content", text}},
                                                 json::object{{"role", "user"}, {"content", "tin"}}}}};
  };
  json::object negative_zero = body_with("sk-live-0123456789");
  negative_zero["temperature"] = -0.0;
  struct Case {
    const char* name;
    json::object client;
    json::object sent;
    json::value normalized;  // null: the record has none
    const char* error;
  };
  const Case cases[] = {
      {"no credential anywhere", body_with("plain"), body_with("plain"), nullptr, "none"},
      {"a credential only outside the bodies", body_with("plain"), body_with("plain"), nullptr,
       "401: sk-live-0123456789"},
      {"at the very end of a text", body_with("ends sk-live-0123456789"), body_with("ends sk-live-0123456789"),
       nullptr, "none"},
      {"inside JSON kept as text", body_with(R"({"key":"Bearer sk-live-0123456789"})"),
       body_with(R"({"key":"Bearer sk-live-0123456789"})"), nullptr, "none"},
      {"overlapping credentials", body_with("x sk-live-0123456789-tail y"), body_with("x sk-live-0123456789-tail y"),
       nullptr, "none"},
      {"equal only as values", body_with("sk-live-0123456789"), negative_zero, nullptr, "none"},
      {"normalised alike, no credential", body_with("plain"), body_with("plain"), body_with("plain"), "none"},
      {"normalised alike, credentials in all three", body_with("x sk-live-0123456789-tail y"),
       body_with("x sk-live-0123456789-tail y"), body_with("x sk-live-0123456789-tail y"), "none"},
      {"a credential only in a normalised request that differs", body_with("plain"), body_with("plain"),
       body_with("Bearer sk-live-0123456789"), "none"},
      {"normalised equal only as a value", body_with("sk-live-0123456789"), body_with("sk-live-0123456789"),
       negative_zero, "none"},
      {"normalised alike, sent not", body_with("ends sk-live-0123456789"), body_with("plain"),
       body_with("ends sk-live-0123456789"), "none"},
  };
  std::uint64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "sent-" + std::to_string(++n);
    json::object record = sample_record(key, n);
    record["request"].as_object()["body"] = c.client;
    record["upstream"] = json::object{{"requestBody", c.sent}};
    if (!c.normalized.is_null()) record["normalizedRequest"] = c.normalized;
    record["error"] = c.error;
    record["contextChanges"] = json::object{{"transformed", kUnsettledTransformed}};
    record[kRecordCredentialsKey] = json::array(secrets.begin(), secrets.end());
    ASSERT_TRUE(write_trace_record(store, std::move(record), key).has_value());

    const fs::path session = root / (session_name_for_key(key) + ".jsonl");
    auto stored = resolve_trace_content(session, js(qv::test::read_text(session)));
    ASSERT_TRUE(stored.has_value()) << stored.error();
    json::value client = c.client;
    json::value sent = c.sent;
    json::value normalized = c.normalized;
    json::value error = c.error;
    for (json::value* value : {&client, &sent, &normalized, &error}) redact_credentials(*value, secrets);
    EXPECT_EQ(core::write_json(stored->at("request").at("body")), core::write_json(client));
    EXPECT_EQ(core::write_json(stored->at("upstream").at("requestBody")), core::write_json(sent));
    if (!c.normalized.is_null()) {
      EXPECT_EQ(core::write_json(stored->at("normalizedRequest")), core::write_json(normalized));
    }
    EXPECT_EQ(stored->at("error"), error);
    EXPECT_EQ(stored->at("contextChanges").at("transformed"), c.client != c.sent);
    EXPECT_EQ(core::write_json(*stored).find("sk-live"), std::string::npos);
  }
}

// The gateway does not copy a body it passed through: the record says the body
// sent upstream, and the request normalised to itself, are the client's and leaves
// those places null. What is stored must be what the record with the copies in
// place gives, member for member, without the record's word; a client body that is
// null leaves the others null.
TEST(TraceWriter, ARecordSayingItsBodyWentAsTheClientsIsStoredAsOneWithTheCopy) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  const json::object big{{"model", "m"}, {"messages", json::array{json::object{{"role", "user"},
                                                                               {"content", std::string(70 * 1024, 'b')}}}}};
  struct Case {
    const char* name;
    json::value client;
    bool normalized;  // the record has a request normalised to itself
    bool credential;  // the body holds a credential the record carries
  };
  const Case cases[] = {
      {"small body", json::object{{"model", "m"}, {"input", "hello"}}, false, false},
      {"body with a credential", json::object{{"model", "m"}, {"input", "key sk-live-0123456789 here"}}, false, true},
      {"large body moved out, normalised alike", big, true, false},
      {"body with a credential, normalised alike", json::object{{"model", "m"}, {"input", "key sk-live-0123456789 here"}},
       true, true},
      {"null client body", nullptr, true, false},
  };
  std::uint64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    auto make = [&](bool said) {
      json::object record = sample_record("k", n);
      record["request"].as_object()["body"] = c.client;
      if (c.normalized) record["normalizedRequest"] = said ? json::value(nullptr) : c.client;
      record["upstream"] = json::object{{"requestBody", said ? json::value(nullptr) : c.client}};
      record["contextChanges"] = json::object{{"transformed", kUnsettledTransformed}};
      if (c.credential) record[kRecordCredentialsKey] = json::array{"sk-live-0123456789"};
      if (said) record[kRecordSentAsClientKey] = true;
      if (said && c.normalized) record[kRecordNormalizedAsClientKey] = true;
      return record;
    };
    const std::string copied_key = "copied-" + std::to_string(n);
    const std::string said_key = "said-" + std::to_string(n);
    ASSERT_TRUE(write_trace_record(store, make(false), copied_key).has_value());
    ASSERT_TRUE(write_trace_record(store, make(true), said_key).has_value());
    auto stored = [&](const std::string& key) {
      const fs::path session = root / (session_name_for_key(key) + ".jsonl");
      const std::string text = qv::test::read_text(session);
      EXPECT_EQ(text.find(kRecordSentAsClientKey), std::string::npos);
      EXPECT_EQ(text.find(kRecordNormalizedAsClientKey), std::string::npos);
      auto resolved = resolve_trace_content(session, js(text));
      EXPECT_TRUE(resolved.has_value()) << resolved.error();
      json::object whole = resolved.value_or(json::value(json::object{})).as_object();
      whole.erase("sessionId");
      return whole;
    };
    const json::object copied = stored(copied_key);
    const json::object said = stored(said_key);
    EXPECT_EQ(core::write_json(said), core::write_json(copied));
    const json::value stored_client = c.credential ? json::value(json::object{
        {"model", "m"}, {"input", "key [redacted] here"}}) : c.client;
    EXPECT_EQ(said.at("upstream").at("requestBody"), stored_client);
    if (c.normalized) {
      EXPECT_EQ(said.at("normalizedRequest"), stored_client);
    }
    EXPECT_EQ(said.at("contextChanges").at("transformed"), false);
  }
}

// The writer joins a line written while staged with the fields its session
// gives it: each line must read as the whole record written at once would, with
// every key in order, whatever keys the record has and whether its large texts
// moved out.
TEST(TraceWriter, LinesJoinedWithTheirSessionFieldsReadAsTheWholeRecordWritten) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  struct Case {
    const char* name;
    json::object extra;  // members the record carries besides the usual ones
    std::size_t prompt_bytes;
  };
  const Case cases[] = {
      {"usual members", {}, 10},
      {"large prompt moved out", {}, 70 * 1024},
      {"keys around the session's", {{"Zeta", 1}, {"t", "between"}, {"sessionIdx", 2}, {"a", json::array{}}}, 10},
      {"keys that need escaping", {{"d\u00e9j\u00e0", "x"}, {"quo\"te", json::object{}}, {"_", nullptr}}, 3000},
      {"session fields already present", {{"turn", 99}, {"sessionId", "someone-else"}, {"costSnapshot", 1}}, 10},
  };
  std::uint64_t turn = 0;
  for (const Case& c : cases) {
    json::object record = sample_record("k", turn, std::string(c.prompt_bytes, 'p'));
    for (const auto& entry : c.extra) record[entry.key()] = entry.value();
    ASSERT_TRUE(write_trace_record(store, std::move(record), "k").has_value()) << c.name;
    ++turn;
  }
  const fs::path file = root / (session_name_for_key("k") + ".jsonl");
  std::ifstream in(file);
  std::size_t at = 0;
  for (std::string line; std::getline(in, line); ++at) {
    ASSERT_LT(at, std::size(cases));
    const Case& c = cases[at];
    auto parsed = core::parse_json(line);
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << line;
    EXPECT_EQ(core::write_json(*parsed), line) << c.name;
    EXPECT_EQ(parsed->at("turn"), at + 1) << c.name;
    EXPECT_EQ(parsed->at("sessionId"), json::value(session_name_for_key("k"))) << c.name;
    EXPECT_TRUE(parsed->at("costSnapshot").is_object()) << c.name;
    for (const auto& entry : c.extra) {
      if (entry.key() != "turn" && entry.key() != "sessionId" && entry.key() != "costSnapshot") {
        EXPECT_EQ(parsed->at(entry.key()), entry.value()) << c.name << ": " << entry.key();
      }
    }
    auto resolved = resolve_trace_content(file, *parsed);
    ASSERT_TRUE(resolved.has_value()) << c.name << ": " << resolved.error();
    EXPECT_EQ(resolved->at("request").at("body").at("input"), json::value(std::string(c.prompt_bytes, 'p')))
        << c.name;
    EXPECT_EQ(parsed->as_object().contains("_traceContent"), c.prompt_bytes >= kMinBlockBytes) << c.name;
  }
  EXPECT_EQ(at, std::size(cases));
}

TEST(TraceWriter, ListenerThatFellBehindHearsResetFirst) {
  EventBroadcast events(kEventCapacity);
  auto listener = events.subscribe();
  for (int n = 0; n < 20; ++n) events.send("event: trace\ndata: " + std::to_string(n) + "\n\n");
  EXPECT_EQ(listener->try_receive(), std::optional<std::string>(kResetEvent));
  EXPECT_EQ(listener->try_receive(), std::optional<std::string>("event: trace\ndata: 4\n\n"));
}

// What redaction replaces: every occurrence of each credential in every text, the
// longest first, never in member names, and nothing shorter than four characters.
// The cases run one after the other on one thread, each with its own credentials.
TEST(Redaction, ReplacesEachCredentialWhereverATextHoldsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"at the start, end and middle", {"sk-abc12345"},
       R"(["sk-abc12345 opens","ends with sk-abc12345","a sk-abc12345 b sk-abc12345"])",
       R"(["[redacted] opens","ends with [redacted]","a [redacted] b [redacted]"])"},
      {"the whole text", {"sk-abc12345"}, R"({"k":"sk-abc12345"})", R"({"k":"[redacted]"})"},
      {"in a member name it stays", {"sk-abc12345"}, R"({"sk-abc12345":{"sk-abc12345":"x sk-abc12345"}})",
       R"({"sk-abc12345":{"sk-abc12345":"x [redacted]"}})"},
      {"inside a longer credential", {"sk-abc12345", "Bearer sk-abc12345"},
       R"(["Authorization: Bearer sk-abc12345 and sk-abc12345","only sk-abc12345"])",
       R"(["Authorization: [redacted] and [redacted]","only [redacted]"])"},
      {"overlapping: the longer is replaced first", {"abcdef12", "ef12ghijk"}, R"(["xxabcdef12ghijkyy","abcdef12"])",
       R"(["xxabcd[redacted]yy","[redacted]"])"},
      {"two credentials in one text", {"first-key-1", "second-key-22"}, R"("a first-key-1 b second-key-22 c")",
       R"("a [redacted] b [redacted] c")"},
      {"texts shorter than one credential but holding another", {"a-very-long-credential-0123456789", "tiny"},
       R"(["x tiny y","tin","a-very-long-credential-012345678"])", R"(["x [redacted] y","tin","a-very-long-credential-012345678"])"},
      {"too short to be a credential", {"abc"}, R"(["abc","xabcx"])", R"(["abc","xabcx"])"},
      {"inside a body kept as text", {"sk-abc12345"}, R"({"rawBody":"{\"key\":\"sk-abc12345\"}","n":5,"b":true})",
       R"({"rawBody":"{\"key\":\"[redacted]\"}","n":5,"b":true})"},
      {"a near miss", {"sk-abc12345"}, R"(["sk-abc1234","k-abc12345","sk-abc12346"])",
       R"(["sk-abc1234","k-abc12345","sk-abc12346"])"},
      {"the credential's first letters again and again", {"aabb"}, R"("aaaabb aabab")", R"("aa[redacted] aabab")"},
      {"repeated first letters", {"aaab"}, R"("aaaaaaab aaab")", R"("aaaa[redacted] [redacted]")"},
      {"no credentials", {}, R"(["sk-abc12345"])", R"(["sk-abc12345"])"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    json::value value = test::js(item.value);
    redact_credentials(value, item.secrets);
    EXPECT_EQ(value, test::js(item.expected));
  }
}

// The search goes through a text sixteen positions at a time and the end of it
// one by one: a credential must be found at every place of texts of every length
// around those steps, among others searched at once (one known twice), in filler
// made of its own first and last bytes; and a near miss, its middle changed, never.
TEST(Redaction, FindsACredentialAtEveryPlaceOfTextsOfEveryLength) {
  const std::string longest = "a-very-long-credential-0123456789-abcdef";
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string placed;
  };
  const Case cases[] = {
      {"one credential", {"sk-abc12345"}, "sk-abc12345"},
      {"the shortest of several", {longest, "sk-abc12345", "tiny"}, "tiny"},
      {"the longest of several, one known twice", {"sk-abc12345", longest, "tiny", "sk-abc12345"}, longest},
      {"a middle one of several", {"tiny", "sk-abc12345", longest, "sk-abc12345"}, "sk-abc12345"},
  };
  for (const Case& c : cases) {
    for (std::size_t length = c.placed.size(); length <= c.placed.size() + 40; ++length) {
      for (std::size_t at = 0; at + c.placed.size() <= length; ++at) {
        SCOPED_TRACE(std::string(c.name) + ", text of " + std::to_string(length) + " bytes, at " + std::to_string(at));
        std::string filler;
        while (filler.size() < length) filler += {c.placed.back(), c.placed.front()};
        filler.resize(length);
        std::string text = filler;
        text.replace(at, c.placed.size(), c.placed);
        std::string missed = text;
        missed[at + c.placed.size() / 2] = '#';
        json::value value = json::array{json::string(text), json::string(missed)};
        redact_credentials(value, c.secrets);
        const std::string expected =
            filler.substr(0, at) + kRedactedText + filler.substr(at + c.placed.size());
        ASSERT_EQ(value, json::value(json::array{json::string(expected), json::string(missed)}));
      }
    }
  }
}

}  // namespace
}  // namespace qv::traces
