// The usage totals the interface shows, over an index with chosen summaries, at a
// fixed clock in a time zone whose offset changes overnight (daylight saving time
// began on 2026-03-08 at 02:00 local time).

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/temp_dir.hpp"
#include "traces/digests.hpp"
#include "traces/statistics.hpp"
#include "traces/trace_store.hpp"

namespace qv::traces {
namespace {

namespace json = boost::json;

constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kDay = 24 * kHour;

std::uint64_t at(std::string_view rfc3339) { return static_cast<std::uint64_t>(parse_rfc3339_ms(rfc3339).value()); }

// Noon of 2026-03-08 in New York, the first day of daylight saving time.
const std::uint64_t kNow = at("2026-03-08T16:00:00Z");

json::object fresh_bucket() {
  return {{"tokens", 0}, {"costUsd", 0.0}, {"costComplete", true}, {"knownCostRequests", 0}};
}

json::object session(json::array events) {
  return {{"id", "s"}, {"jsonlPath", "/nowhere/s.jsonl"}, {"nativeUsage", std::move(events)}};
}

class UsageTotals : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* zone = std::getenv("TZ")) saved_zone_ = zone;
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    ::tzset();
    auto opened = open_trace_store(dir_.path(), 1ULL << 30, false, dir_.path(), "en");
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    if (saved_zone_) {
      ::setenv("TZ", saved_zone_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  json::object statistics(json::object index) {
    std::lock_guard lock(store_->mutex);
    store_->index = std::move(index);
    return trace_usage_statistics(*store_, kNow);
  }
  json::object statistics_of_sessions(json::array sessions) {
    return statistics(json::object{{"version", 1}, {"sessions", std::move(sessions)}});
  }

  qv::test::TempDir dir_;
  TraceStoreHandle store_;
  std::optional<std::string> saved_zone_;
};

TEST_F(UsageTotals, AnEmptyStoreGivesFreshBuckets) {
  const json::object expected{
      {"total", fresh_bucket()}, {"today", fresh_bucket()}, {"week", fresh_bucket()}, {"series", json::array{}}};
  EXPECT_EQ(statistics_of_sessions({}), expected);
}

TEST_F(UsageTotals, TodayIsTheLocalDateOfEachEventAndTheWeekSevenTimesTwentyFourHours) {
  const struct {
    const char* name;
    std::uint64_t at_ms;
    bool today;
    bool week;
  } cases[] = {
      {"6 d 23 h old", kNow - 6 * kDay - 23 * kHour, false, true},
      {"exactly 7 d old", kNow - 7 * kDay, false, true},
      {"7 d + 1 ms old", kNow - 7 * kDay - 1, false, false},
      // Dated with the -5 h of that night, not with the -4 h in force now.
      {"yesterday 23:59 local", at("2026-03-08T04:59:00Z"), false, true},
      {"today 00:00 local", at("2026-03-08T05:00:00Z"), true, true},
      {"in an hour", kNow + kHour, true, true},
  };
  for (const auto& c : cases) {
    const json::object result = statistics_of_sessions(
        {session({json::object{{"atMs", c.at_ms}, {"tokens", 7}, {"costUsd", 0.1}, {"costComplete", true}}})});
    EXPECT_EQ(result.at("total").at("tokens"), json::value(7)) << c.name;
    EXPECT_EQ(result.at("today").at("tokens"), json::value(c.today ? 7 : 0)) << c.name;
    EXPECT_EQ(result.at("week").at("tokens"), json::value(c.week ? 7 : 0)) << c.name;
    EXPECT_EQ(result.at("series").as_array(),
              (json::array{json::object{{"at", format_ms_rfc3339(c.at_ms)}, {"tokens", 7}}}))
        << c.name;
  }
}

TEST_F(UsageTotals, EventCostsCountAsKnownAndCompleteByTheirFields) {
  const json::object result = statistics_of_sessions({session({
      json::object{{"atMs", kNow}, {"tokens", 1}, {"costUsd", 0.5}},
      json::object{{"atMs", kNow}, {"tokens", 2}, {"knownCostUsd", 0.25}, {"costUsd", 9.0}, {"costComplete", true}},
  })});
  const json::object both{{"tokens", 3}, {"costUsd", 0.75}, {"costComplete", true}, {"knownCostRequests", 2}};
  EXPECT_EQ(result.at("total"), both);
  EXPECT_EQ(result.at("today"), both);

  const json::object unknown = statistics_of_sessions({session({json::object{{"atMs", kNow}, {"tokens", 4}}})});
  EXPECT_EQ(unknown.at("week"),
            (json::object{{"tokens", 4}, {"costUsd", 0.0}, {"costComplete", false}, {"knownCostRequests", 0}}));
}

TEST_F(UsageTotals, OlderSummariesCountTheirCalendarDaysAndTheirTotal) {
  json::object daily{{"2026-03-08", json::object{{"tokens", 5}}},  {"2026-03-02", json::object{{"tokens", 7}}},
                     {"2026-03-01", json::object{{"tokens", 11}}}, {"2026-03-09", json::object{{"tokens", 13}}},
                     {"2026-13-01", json::object{{"tokens", 17}}}, {"yesterday", json::object{{"tokens", 19}}}};
  json::object point{{"at", "2026-03-07T10:00:00.000Z"}, {"tokens", 3}};
  json::object older{{"id", "old"}, {"totalTokens", 40}, {"dailyUsage", daily}, {"recentRatePoints", json::array{point}}};
  json::object index{{"version", 1},
                     {"sessions", json::array{older}},
                     {"usageOnly", json::object{{"legacy", json::array{json::object{{"totalTokens", 10}}}}}}};
  const json::object result = statistics(index);
  EXPECT_EQ(result.at("total"),
            (json::object{{"tokens", 50}, {"costUsd", 0.0}, {"costComplete", false}, {"knownCostRequests", 0}}));
  EXPECT_EQ(result.at("today").at("tokens"), json::value(5));
  EXPECT_EQ(result.at("today").at("costComplete"), json::value(false));
  EXPECT_EQ(result.at("week").at("tokens"), json::value(12));
  EXPECT_EQ(result.at("series").as_array(), json::array{point});

  const json::object invalid_only = statistics_of_sessions(
      {json::object{{"id", "bad"}, {"dailyUsage", json::object{{"2026-13-01", json::object{{"tokens", 17}}}}}}});
  EXPECT_EQ(invalid_only.at("today"), fresh_bucket());
  EXPECT_EQ(invalid_only.at("week"), fresh_bucket());
}

TEST_F(UsageTotals, TheSeriesKeepsTheNewestThousandPointsInTimeOrder) {
  json::array events;
  const std::uint64_t first = kNow - kDay;
  for (std::uint64_t n = 1500; n-- > 0;) events.push_back(json::object{{"atMs", first + n * 1000}, {"tokens", n}});
  const json::array series = statistics_of_sessions({session(std::move(events))}).at("series").as_array();
  ASSERT_EQ(series.size(), 1000u);
  for (std::size_t i = 0; i < series.size(); ++i) {
    ASSERT_EQ(series[i].at("at"), json::value(format_ms_rfc3339(first + (500 + i) * 1000))) << i;
    ASSERT_EQ(series[i].at("tokens"), json::value(500 + i)) << i;
  }
}

}  // namespace
}  // namespace qv::traces
