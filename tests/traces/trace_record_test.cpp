/*
 * Checks how refresh_record_cost_view fills in the usage and cost of a stored trace record. Each
 * test builds a record from JSON, passes it with one shared price list and the hooks of a fake
 * normaliser, then reads the returned record. The fake also keeps the arguments it was called
 * with, so a test can tell which raw usage was picked, or that none was asked for.
 */
#include "traces/trace_record.hpp"

#include <gtest/gtest.h>

#include "traces/cost_snapshot.hpp"
#include "json_fixture.hpp"

namespace qv::traces {
namespace {

using test::js;

// With 1000 input and 1000 output tokens the expected cost is 0.003, so prices count per million
// tokens: 1000 * 1 / 1e6 + 1000 * 2 / 1e6.
const PriceRules kRules = js(R"([{"modelId":"m","input":1,"output":2}])").as_array();

// Stands in for usage normalisation: records what it was asked and gives a fixed usage.
struct FakeNormaliser {
  // Stays null until the usage hook runs, which is how a test proves that it was not called.
  json::value seen_holder;
  std::string seen_protocol;
  TraceRecordHooks hooks() {
    TraceRecordHooks h;
    // The hook captures this, so the normaliser must outlive the hooks made from it.
    h.trace_record_usage = [this](const json::value& holder, std::string_view protocol, const json::value&) {
      seen_holder = holder;
      seen_protocol = std::string(protocol);
      return js(R"({"inputUncachedTokens":1000,"inputTotalTokens":1000,"outputTokens":1000,"cacheReadTokens":0,"cacheCreationTokens":0,"totalTokens":2000,"inputIncludesCache":true,"incompleteFields":[]})");
    };
    // Searches from the end and skips events whose usage is absent or not an object. Every event
    // it visits must have a "json" object, since at() and as_object() throw otherwise.
    h.last_event_usage = [](const json::value& events) -> std::optional<json::value> {
      const auto& list = events.as_array();
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (const auto* usage = it->at("json").as_object().if_contains("usage"); usage && usage->is_object()) return *usage;
      }
      return std::nullopt;
    };
    return h;
  }
};

TEST(RefreshRecordCostView, IncompleteFrozenSnapshotIsRecomputedFromRawUsage) {
  FakeNormaliser normaliser;
  auto record = js(R"({"request":{"model":"m"},"startedAtMs":1,
    "usage":{"incompleteFields":["input","cacheRead","cacheWrite","output","total"]},
    "usageEvidence":{"upstream":{"protocol":"chat-completions","raw":{"prompt_tokens":1000,"completion_tokens":1000}}},
    "referencePriceVersion":1,"referencePrice":{"modelId":"m","input":1,"output":2},
    "costSnapshot":{"version":1,"costComplete":false,"priceRule":{"modelId":"m","input":1,"output":2}}})");
  auto refreshed = refresh_record_cost_view(kRules, record, normaliser.hooks());
  EXPECT_EQ(normaliser.seen_protocol, "chat-completions");
  // The raw upstream usage arrives wrapped under "usage", the same shape a legacy record's event
  // usage gets.
  EXPECT_EQ(normaliser.seen_holder, js(R"({"usage":{"prompt_tokens":1000,"completion_tokens":1000}})"));
  EXPECT_EQ(refreshed.at("costViewBasis"), "frozen-rate-correction");
  EXPECT_EQ(refreshed.at("usage").at("totalTokens"), 2000);
  // The stored snapshot has no optional defaults to re-apply, so it is kept (reasons recomputed).
  EXPECT_EQ(refreshed.at("costSnapshot").at("version"), 1);
}

TEST(RefreshRecordCostView, LegacyRecordTakesUsageFromTheLastStreamEvent) {
  FakeNormaliser normaliser;
  auto record = js(R"({"request":{"model":"m"},"startedAt":"1970-01-01T00:00:01.000Z","protocol":"anthropic-messages",
    "sse":{"events":[{"json":{"usage":{"input_tokens":1}}},{"json":{"usage":{"input_tokens":2}}},{"json":{"type":"done"}}]}})");
  auto refreshed = refresh_record_cost_view(kRules, record, normaliser.hooks());
  // The record has only the ISO text, one second after the epoch, so the milliseconds are derived
  // from it.
  EXPECT_EQ(refreshed.at("startedAtMs"), 1000);
  // The final event has no usage, so the one before it, with 2 tokens, is taken.
  EXPECT_EQ(normaliser.seen_holder, js(R"({"usage":{"input_tokens":2}})"));
  EXPECT_EQ(normaliser.seen_protocol, "anthropic-messages");
  EXPECT_EQ(refreshed.at("costViewBasis"), "legacy-current-reference");
  EXPECT_EQ(refreshed.at("costSnapshot").at("costUsd").as_double(), 0.003);
  EXPECT_EQ(refreshed.at("costSnapshot").at("atMs"), 1000);
}

TEST(RefreshRecordCostView, CurrentCompleteSnapshotIsLeftAlone) {
  FakeNormaliser normaliser;
  auto base = js(R"({"request":{"model":"m"},"startedAtMs":1,"usage":{"inputUncachedTokens":1,"outputTokens":1,"incompleteFields":[]}})");
  // Built with the same rules the refresh gets, so nothing in the snapshot is out of date.
  base.as_object()["costSnapshot"] = build_cost_snapshot(kRules, base);
  ASSERT_EQ(base.at("costSnapshot").at("costComplete"), true);
  EXPECT_EQ(refresh_record_cost_view(kRules, base, normaliser.hooks()), base);
  EXPECT_TRUE(normaliser.seen_holder.is_null());
}

}  // namespace
}  // namespace qv::traces
