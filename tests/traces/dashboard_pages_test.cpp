// The dashboard's session pages over real session logs written by the store: the
// window rules, the page cache's bounds and validity, and the page size cut.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "support/temp_dir.hpp"
#include "traces/dashboard_pages.hpp"
#include "traces/digests.hpp"
#include "traces/messages.hpp"
#include "traces/session_files.hpp"
#include "traces/trace_store.hpp"
#include "traces/trace_writer.hpp"
#include "store_fixture.hpp"

namespace qv::traces {
namespace {

using test::open_store;
using test::sample_record;

namespace fs = std::filesystem;
namespace json = boost::json;

// A failed ASSERT leaves this helper but not the calling test, which is marked failed and carries
// on.
void add(const TraceStoreHandle& store, const std::string& key, std::uint64_t n, std::string prompt = "write a test") {
  auto written = write_trace_record(store, sample_record(key, n, std::move(prompt)), key);
  ASSERT_TRUE(written.has_value()) << written.error();
}

// Builds a page directly, without a server. The store's mutex is locked here and the held lock is
// passed along, so callers must not hold that mutex themselves. An error from the builder is
// returned for the test to inspect, while text that does not parse fails the test and comes back
// as JSON null.
std::expected<json::value, std::string> page(const TraceStoreHandle& store, const std::string& key,
                                              std::string_view query) {
  std::unique_lock lock(store->mutex);
  auto text = build_session_page(session_name_for_key(key), query, *store, lock);
  if (!text) return std::unexpected(text.error());
  auto parsed = core::parse_json(*text);
  EXPECT_TRUE(parsed.has_value());
  return parsed.value_or(nullptr);
}

// Keeps the order of the answer, so comparing with an expected list checks the sequence as well as
// the members.
std::vector<std::uint64_t> turns(const json::value& answer) {
  std::vector<std::uint64_t> found;
  for (const auto& record : answer.at("traces").as_array()) found.push_back(record.at("turn").to_number<std::uint64_t>());
  return found;
}

// The cache has its own mutex, apart from the store's mutex that page() takes.
std::size_t cached_entries(const TraceStoreHandle& store) {
  std::lock_guard lock(store->page_cache->mutex);
  return store->page_cache->entries.size();
}

// Entries are keyed by the full path of the log as text, so the path is put together here from the
// trace root and the session name derived from the key.
bool cached(const TraceStoreHandle& store, const std::string& key) {
  std::lock_guard lock(store->page_cache->mutex);
  return store->page_cache->entries.contains((store->trace_root / (session_name_for_key(key) + ".jsonl")).string());
}

TEST(DashboardPages, WindowsFollowTheQuery) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  for (std::uint64_t n = 1; n <= 12; ++n) add(store, "conv", n);

  struct Case {
    std::string query;
    std::vector<std::uint64_t> turns;
    std::uint64_t offset;
    bool before;
    bool after;
  };
  // Offsets count from zero while turns count from one. With before=10 and limit=3 the window
  // covers positions 7 to 9, which are turns 8, 9 and 10, and there are records on both sides. A
  // limit of 0 still yields one record, the newest. An offset of 12 lies just past the end, which
  // gives an empty window and not an error. A request id selects its single record, so trace-5 is
  // found at offset 4.
  const std::vector<Case> cases = {
      {"before=10&limit=3&summary=1", {8, 9, 10}, 7, true, true},
      {"", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0, false, false},
      {"limit=0&summary=1", {12}, 11, true, false},
      {"offset=2&limit=2&summary=1", {3, 4}, 2, true, true},
      {"offset=12&summary=1", {}, 12, true, false},
      {"requestId=trace-5", {5}, 4, true, true},
  };
  for (const auto& c : cases) {
    auto answer = page(store, "conv", c.query);
    ASSERT_TRUE(answer.has_value()) << c.query << ": " << answer.error();
    EXPECT_EQ(turns(*answer), c.turns) << c.query;
    EXPECT_EQ(answer->at("offset").to_number<std::uint64_t>(), c.offset) << c.query;
    EXPECT_EQ(answer->at("total").to_number<std::uint64_t>(), 12u) << c.query;
    EXPECT_EQ(answer->at("hasMoreBefore").as_bool(), c.before) << c.query;
    EXPECT_EQ(answer->at("hasMoreAfter").as_bool(), c.after) << c.query;
    // The summaryOnly member must be absent from full records, not merely false, so its presence
    // is compared with the query.
    const bool summary = c.query.find("summary=1") != std::string::npos;
    for (const auto& record : answer->at("traces").as_array()) {
      EXPECT_EQ(record.as_object().contains("summaryOnly"), summary) << c.query;
      EXPECT_EQ(record.at("sessionId").as_string(), session_name_for_key("conv")) << c.query;
    }
  }
  // An unknown request id is an error, unlike the empty window past the end.
  auto missing = page(store, "conv", "requestId=nobody");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), msg::kSessionNotFound);
}

TEST(DashboardPages, CacheKeepsEightLogsAndLeavesOutOversizedOnes) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  for (int log = 0; log < 9; ++log) add(store, "log-" + std::to_string(log), static_cast<std::uint64_t>(log + 1));
  // Reading the nine logs in order puts one more log through the cache than it holds, so the entry
  // for log-0 has to give way when log-8 arrives.
  for (int log = 0; log < 9; ++log) ASSERT_TRUE(page(store, "log-" + std::to_string(log), "summary=1").has_value());
  EXPECT_EQ(cached_entries(store), kPageCacheEntries);
  EXPECT_FALSE(cached(store, "log-0"));
  EXPECT_TRUE(cached(store, "log-8"));

  // Summaries carry the request headers: ten records of about 1 MiB of headers each.
  const std::string big_key = "big";
  for (std::uint64_t n = 100; n < 110; ++n) {
    json::object record = sample_record(big_key, n);
    record["request"].as_object()["headers"] = json::object{{"x-filler", std::string(1024 * 1024, 'h')}};
    auto written = write_trace_record(store, std::move(record), big_key);
    ASSERT_TRUE(written.has_value()) << written.error();
  }
  // The page is still answered in full, with all ten records counted, but the log is too large to
  // be kept. The last check shows that log-8 was not pushed out by the attempt.
  auto answer = page(store, big_key, "summary=1");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->at("total").to_number<std::uint64_t>(), 10u);
  EXPECT_FALSE(cached(store, big_key));
  EXPECT_TRUE(cached(store, "log-8"));
}

TEST(DashboardPages, AppendExtendsTheEntryAndNewPricesRebuildIt) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  add(store, "conv", 1);
  add(store, "conv", 2);
  // Fills the cache with the first two records, so the third one, written next, is an addition to
  // a known log.
  ASSERT_TRUE(page(store, "conv", "summary=1").has_value());
  add(store, "conv", 3);

  // The older lines are spoiled behind the cache's back, the time put back: only a
  // rebuild reads them.
  const fs::path log = root.path() / (session_name_for_key("conv") + ".jsonl");
  const auto stamped = fs::last_write_time(log);
  {
    // Opened for reading and writing so that the file is not truncated. Four bytes are overwritten
    // in place, which keeps the size and every line's position. The block closes the file before
    // the time is put back, because a later flush would change the time again.
    std::fstream file(log, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0);
    file.write("{{{{", 4);
  }
  fs::last_write_time(log, stamped);

  auto extended = page(store, "conv", "summary=1");
  ASSERT_TRUE(extended.has_value()) << extended.error();
  // Turns 1 and 2 can only come from the cached entry, since the first line on disk no longer
  // parses. Turn 3 was read from the appended part.
  EXPECT_EQ(turns(*extended), (std::vector<std::uint64_t>{1, 2, 3}));

  {
    // The lock must be released before page() is called, which takes the same mutex.
    std::lock_guard lock(store->mutex);
    store->reference_prices.push_back(json::object{{"modelId", "another-model"}});
  }
  // A changed price list makes the cached entry invalid although the log is the same. The rebuild
  // reads from the start and meets the spoiled line, so the failure is the proof that it happened.
  auto rebuilt = page(store, "conv", "summary=1");
  EXPECT_FALSE(rebuilt.has_value());
}

TEST(DashboardPages, LogShorterThanItsStampIsRefused) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  add(store, "conv", 1);
  const fs::path log = root.path() / (session_name_for_key("conv") + ".jsonl");
  DashboardPageCache cache;
  // The stamp claims ten bytes more than the file has, as if the log had been cut after it was
  // measured. The cache is new and empty, so the records have to be read from the file.
  SessionStamp stamp{fs::file_size(log) + 10, std::nullopt};
  auto records = cached_page_records(log, stamp, "digest", {}, cache);
  ASSERT_FALSE(records.has_value());
  EXPECT_EQ(records.error(), msg::kSessionLogChanged);
}

TEST(DashboardPages, FullPageStopsBeforeTwentyFourMebibytes) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  const std::string prompt(1024 * 1024, 'p');
  // Thirty prompts of 1 MiB make more than 30 MiB, and the limit of 200 is above the record count,
  // so the cut can come from the size alone.
  for (std::uint64_t n = 1; n <= 30; ++n) add(store, "huge", n, prompt);
  auto answer = page(store, "huge", "limit=200");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto& traces = answer->at("traces").as_array();
  EXPECT_LT(traces.size(), 30u);
  // The lower bound guards against a page that is cut far too early. The exact number is left open
  // because each record adds some bytes to its prompt.
  EXPECT_GE(traces.size(), 20u);
  std::uint64_t bytes = 0;
  for (const auto& record : traces) bytes += core::write_json(record).size();
  EXPECT_LE(bytes, kSessionPageBytes);
  // The newest records are kept: the page ends at the last one.
  EXPECT_EQ(traces.back().at("turn").to_number<std::uint64_t>(), 30u);
  // The records dropped for size are the older ones, so the page must report that more lie before
  // it.
  EXPECT_TRUE(answer->at("hasMoreBefore").as_bool());
}

}  // namespace
}  // namespace qv::traces
