/*
 * Exercises the trace index in memory and its file on disk: opening, saving, refusing to save, and
 * folding usage into it. The tests that save follow one order: open the store, lock its mutex,
 * take a TemporaryLease, then call persist_trace_index. A save is refused when the lease is
 * missing or changed, or when the index file differs from what the store last read or wrote.
 * Locals are destroyed in reverse, so the lease ends while the mutex is still held, and the
 * directory goes last.
 */
#include "traces/trace_store.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/messages.hpp"
#include "support/temp_dir.hpp"
#include "traces/messages.hpp"
#include "json_fixture.hpp"
#include "store_fixture.hpp"

namespace qv::traces {
namespace {

using test::open_store;
using test::sample_record;

namespace fs = std::filesystem;
using test::js;

TEST(TraceStore, NewIndexIsCreatedOnFirstPersistWithSortedKeys) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  std::lock_guard lock(store->mutex);
  EXPECT_EQ(store->index, js(R"({"sessions":[],"version":1})"));
  // No digest means that no index file was there at open; a damaged file still gets one.
  EXPECT_FALSE(store->index_digest.has_value());
  EXPECT_FALSE(store->blocking_error.has_value());

  // Tried before any lease is taken, so the missing lease is the reason for the refusal.
  auto missing = persist_trace_index(*store);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), msg::kMissingLease);

  // Subscribed before the save, so that the reset event it sends is not missed.
  auto events = store->events.subscribe();
  auto lease = TemporaryLease::take(*store);
  ASSERT_TRUE(lease.has_value()) << lease.error();
  store->index.as_object()["usageResetAt"] = 5;
  ASSERT_TRUE(persist_trace_index(*store).has_value());
  // usageResetAt was added last but is written between the other two: keys are sorted on writing,
  // with a two-space indent and no newline at the end.
  EXPECT_EQ(qv::test::read_text(root / kIndexFileName),
            "{\n  \"sessions\": [],\n  \"usageResetAt\": 5,\n  \"version\": 1\n}");
  EXPECT_EQ(events->try_receive(), kResetEvent);
  // Compared against all permission bits, so access for group or others would fail the test as
  // well.
  EXPECT_EQ((fs::status(root / kIndexFileName).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(TraceStore, IndexEditedOnDiskIsRefusedAndLeftAsItWas) {
  qv::test::TempDir root;
  qv::test::write_text(root / kIndexFileName, R"({"sessions":[],"custom":{"kept":true}})");
  auto store = open_store(root.path());
  std::lock_guard lock(store->mutex);
  auto lease = TemporaryLease::take(*store);
  ASSERT_TRUE(lease.has_value()) << lease.error();

  // Keys the program does not know survive a rewrite.
  ASSERT_TRUE(persist_trace_index(*store).has_value());
  EXPECT_NE(qv::test::read_text(root / kIndexFileName).find("\"custom\": {\n    \"kept\": true\n  }"), std::string::npos);

  // An edit of the same size made in place keeps the file's identity and size:
  // it is found by content, and told in the same words.
  std::string same_size = qv::test::read_text(root / kIndexFileName);
  // Replaces the last byte instead of adding one, and picks a character that differs from it, so
  // the size stays equal while the content always changes.
  same_size.back() = same_size.back() == ' ' ? '\t' : ' ';
  for (const std::string& edited : {std::string(R"({"sessions":[{"id":"by hand"}]})"), same_size}) {
    qv::test::write_text(root / kIndexFileName, edited);
    store->index.as_object()["version"] = 1;
    auto refused = persist_trace_index(*store);
    ASSERT_FALSE(refused.has_value()) << edited;
    EXPECT_EQ(refused.error(), msg::kIndexChangedExternally);
    // A refused save must leave the outside edit byte for byte as it was.
    EXPECT_EQ(qv::test::read_text(root / kIndexFileName), edited);
  }
}

TEST(TraceStore, IndexEditedBetweenOpenAndFirstSaveIsRefused) {
  for (const char* at_open : {"", R"({"sessions":[]})"}) {
    qv::test::TempDir root;
    // Empty text writes no file, so that round covers an index that first appears after the open;
    // the other covers one that was read and then changed.
    if (*at_open != '\0') qv::test::write_text(root / kIndexFileName, at_open);
    auto store = open_store(root.path());
    const std::string edited = R"({"sessions":[{"id":"by hand"}],"version":1})";
    qv::test::write_text(root / kIndexFileName, edited);

    std::lock_guard lock(store->mutex);
    // The lease is valid here, so the refusal can only come from the changed index.
    auto lease = TemporaryLease::take(*store);
    ASSERT_TRUE(lease.has_value()) << lease.error();
    auto refused = persist_trace_index(*store);
    ASSERT_FALSE(refused.has_value()) << at_open;
    EXPECT_EQ(refused.error(), msg::kIndexChangedExternally);
    EXPECT_EQ(qv::test::read_text(root / kIndexFileName), edited);
  }
}

TEST(TraceStore, DamagedIndexBlocksWritesAndStays) {
  // Three kinds of damage: a root that is not an object, an object without sessions, and text that
  // does not parse.
  for (const char* damaged : {"[]", R"({"version":1})", "{not json"}) {
    qv::test::TempDir root;
    qv::test::write_text(root / kIndexFileName, damaged);
    auto store = open_store(root.path());
    std::lock_guard lock(store->mutex);
    EXPECT_EQ(store->blocking_error, msg::kIndexDamaged) << damaged;
    // Memory falls back to an empty index, while the digest below is still that of the damaged
    // bytes on disk.
    EXPECT_EQ(store->index, new_trace_index());
    EXPECT_EQ(store->index_digest, qv::core::content_digest(damaged));
  }
}

TEST(TraceStore, LeaseThatChangedStopsThePersist) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  std::lock_guard lock(store->mutex);
  auto lease = TemporaryLease::take(*store);
  ASSERT_TRUE(lease.has_value());
  // Overwrites the lease record behind the store's back while the lease is still held in memory.
  qv::test::write_text(root / kLeaseRecordName, "{}");
  auto refused = persist_trace_index(*store);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), msg::kLeaseChangedExternally);
  // The index had never been saved, so its absence shows that the refusal came before anything was
  // written.
  EXPECT_FALSE(fs::exists(root / kIndexFileName));
}

TEST(TraceStore, TemporaryLeaseEndsWithTheOperation) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  std::lock_guard lock(store->mutex);
  {
    auto lease = TemporaryLease::take(*store);
    ASSERT_TRUE(lease.has_value());
    EXPECT_TRUE(store->writer_lease.has_value());
  }
  // Leaving the inner scope ends the lease both in memory and on disk, though the store stays
  // open.
  EXPECT_FALSE(store->writer_lease.has_value());
  EXPECT_FALSE(fs::exists(root / kLeaseRecordName));
}

TEST(TraceStore, FoldsUsageIntoTheIndex) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  std::lock_guard lock(store->mutex);
  // A flat usage object, which the fold moves whole into "legacy" before it adds the new summary.
  store->index.as_object()["usageOnly"] = js(R"({"totalTokens":5,"dailyUsage":{}})");
  // Only source and totalTokens reach the summary; the id and the first prompt are dropped.
  ASSERT_TRUE(summarize_usage(*store, js(R"({"id":"s","source":"codex","totalTokens":9,"firstPrompt":"hi"})")).has_value());
  EXPECT_EQ(store->index.at("usageOnly"),
            js(R"({"legacy":[{"dailyUsage":{},"totalTokens":5}],"nativeUsage":[],"summaries":[{"source":"codex","totalTokens":9}]})"));

  // A flat object with a zero total leaves no legacy entry, while an empty session still adds an
  // empty summary.
  store->index.as_object()["usageOnly"] = js(R"({"totalTokens":0})");
  ASSERT_TRUE(summarize_usage(*store, js("{}")).has_value());
  EXPECT_EQ(store->index.at("usageOnly"), js(R"({"legacy":[],"nativeUsage":[],"summaries":[{}]})"));

  // A value that is not an object is refused and left in place, not replaced.
  store->index.as_object()["usageOnly"] = 7;
  auto refused = summarize_usage(*store, js("{}"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(store->index.at("usageOnly"), 7);
}

TEST(TraceStore, DetailLimitSaturates) {
  // One GiB is 1024 * 1024 * 1024 = 1073741824 bytes.
  EXPECT_EQ(detail_limit_from_gib(1.0), 1073741824u);
  EXPECT_EQ(detail_limit_from_gib(-1.0), 0u);
  EXPECT_EQ(detail_limit_from_gib(std::nan("")), 0u);
  // The product is far above the 64-bit range, where a plain cast from double would be undefined,
  // so the largest value is expected.
  EXPECT_EQ(detail_limit_from_gib(1e30), UINT64_MAX);
}

}  // namespace
}  // namespace qv::traces
