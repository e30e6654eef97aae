#include "traces/store_summary.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "traces/messages.hpp"
#include "store_fixture.hpp"

namespace qv::traces {
namespace {

using test::open_store;
using test::sample_record;

namespace fs = std::filesystem;

TEST(TraceStoreSummary, CountsEverySessionButOnlyUsableTraceCounts) {
  qv::test::TempDir root;
  const std::string index = R"({"version":1,"sessions":[
    {"id":"a","traceCount":3}, {"id":"b","traceCount":-2}, {"id":"c","traceCount":"5"},
    {"id":"d","traceCount":1.5}, {"id":"e"}, "not an object", {"id":"f","traceCount":4}]})";
  qv::test::write_text(root / kIndexFileName, index);
  qv::test::write_text(root / "session-a.jsonl", std::string(100, 'x'));
  fs::create_directory(root / "sub");
  qv::test::write_text(root / "sub" / "ignored", std::string(1000, 'x'));

  auto store = open_store(root.path());
  {
    std::lock_guard lock(store->mutex);
    store->retention_notice = "notice";
  }
  const TraceStoreSummary summary = trace_store_summary(store);
  EXPECT_EQ(summary.sessions, 7u);
  EXPECT_EQ(summary.traces, 7u);
  EXPECT_EQ(summary.storage_bytes, index.size() + 100);
  EXPECT_EQ(summary.storage_notice, "notice");
  EXPECT_FALSE(summary.last_error);
}

TEST(TraceStoreSummary, DamagedOrMissingIndexListsNothing) {
  struct Case {
    const char* label;
    std::optional<std::string> index;
    std::optional<std::string> error;
  } cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"damaged", std::string("{"), std::string(msg::kIndexDamaged)},
      {"sessions not a list", std::string(R"({"sessions":{}})"), std::string(msg::kIndexDamaged)},
  };
  for (const auto& c : cases) {
    qv::test::TempDir root;
    if (c.index) qv::test::write_text(root / kIndexFileName, *c.index);
    const TraceStoreSummary summary = trace_store_summary(open_store(root.path()));
    EXPECT_EQ(summary.sessions, 0u) << c.label;
    EXPECT_EQ(summary.traces, 0u) << c.label;
    EXPECT_EQ(summary.storage_bytes, c.index ? c.index->size() : 0u) << c.label;
    EXPECT_EQ(summary.last_error, c.error) << c.label;
  }
}

}  // namespace
}  // namespace qv::traces
