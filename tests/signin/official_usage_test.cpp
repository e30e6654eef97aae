/*
 * Checks how usage answers become quota rows and how a reading is kept on disk between runs. The
 * first two tests feed JSON answers in two different shapes to their parsers and compare the
 * windows listed with the summary drawn from them; a window can be listed and still leave the
 * summary out. The last test writes readings to a cache file in a temporary folder and loads them
 * into account views at chosen times. Times are plain numbers passed in, so no result depends on
 * the clock.
 */
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>

#include "core/json.hpp"
#include "signin/official_rate_limits.hpp"
#include "accounts/official_usage.hpp"
#include "support/temp_dir.hpp"

namespace qv::signin {
namespace {

namespace json = boost::json;
using test::TempDir;
using accounts::cached_official_usage;
using accounts::kOfficialUsageCacheName;
using accounts::parse_chatgpt_usage;
using accounts::remove_official_usage;
using accounts::store_official_usage;

json::value parse(std::string_view text) { return core::parse_json(text).value(); }

// Passed as the time of the reading, so it returns as `checkedAt` in the rows and in the expected
// summaries.
constexpr std::uint64_t kNow = 5000;

// The rate-limit answer's edge cases: the windows as "limitId/window:used/remaining/resets/seconds",
// the plan type, the summary, and the reset-credit cards.
TEST(OfficialRateLimits, GoldenTable) {
  struct Case {
    const char* name;
    const char* answer;
    const char* windows;
    const char* plan;
    const char* quota;
    // Without reset credits in the answer the row still has a list, an empty one and not null.
    const char* cards = "[]";
  };
  // In the first case 25 percent used leaves 75, and 300 minutes become 300 * 60 = 18000 seconds.
  // In the third, the entry under the key "zz" supplies plan and summary because its limitId is
  // "codex": 60 used leaves 40, while the 99 left under the other limitId plays no part. A
  // percentage of 100 is still valid and leaves 0, but 100.5 is not. One bad window removes the
  // whole summary, even beside a good one, and a duration of 0 minutes is shown as null.
  const Case cases[] = {
      {"only rateLimits is the codex limit",
       R"({"rateLimits":{"planType":"plus","primary":{"usedPercent":25,"resetsAt":900,"windowDurationMins":300}}})",
       "codex/primary:25/75/900/18000", R"("plus")", R"({"checkedAt":5000,"remainingPercent":75.0,"resetsAt":900})"},
      {"an empty map wins over rateLimits",
       R"({"rateLimitsByLimitId":{},"rateLimits":{"primary":{"usedPercent":1,"resetsAt":9}}})", "", "null", "null"},
      {"limitId counts, not the key",
       R"({"rateLimitsByLimitId":{"codex":{"limitId":"other","planType":"x","primary":{"usedPercent":1,"resetsAt":9}},)"
       R"("zz":{"limitId":"codex","planType":"pro","secondary":{"usedPercent":60,"resetsAt":70}}}})",
       "other/primary:1/99/9/null codex/secondary:60/40/70/null", R"("pro")",
       R"({"checkedAt":5000,"remainingPercent":40.0,"resetsAt":70})"},
      {"a percent over 100 is shown as null and removes the summary",
       R"({"rateLimits":{"primary":{"usedPercent":100.5,"resetsAt":9},"secondary":{"usedPercent":100,"resetsAt":8}}})",
       "codex/primary:null/null/9/null codex/secondary:100/0/8/null", "null", "null"},
      {"100 percent used is a valid window with nothing left",
       R"({"rateLimits":{"primary":{"usedPercent":100,"resetsAt":8}}})", "codex/primary:100/0/8/null", "null",
       R"({"checkedAt":5000,"remainingPercent":0.0,"resetsAt":8})"},
      {"a window without resetsAt is listed but removes the summary",
       R"({"rateLimits":{"primary":{"usedPercent":10,"resetsAt":8},"secondary":{"usedPercent":20,"windowDurationMins":0}}})",
       "codex/primary:10/90/8/null codex/secondary:20/80/null/null", "null", "null"},
      {"on a tie the first window's reset time is the summary's",
       R"({"rateLimits":{"primary":{"usedPercent":60,"resetsAt":111},"secondary":{"usedPercent":60,"resetsAt":222}}})",
       "codex/primary:60/40/111/null codex/secondary:60/40/222/null", "null",
       R"({"checkedAt":5000,"remainingPercent":40.0,"resetsAt":111})"},
      {"credit cards skip ids that are empty or not text and name untitled ones",
       R"({"rateLimitResetCredits":{"availableCount":2,"credits":[{"id":""},{"id":7},)"
       R"({"id":"c1","expiresAt":99,"status":"active"},{"id":"c2","title":""}]}})",
       "", "null", "null",
       R"([{"expiresAt":99,"id":"c1","status":"active","title":"额度重置卡"},)"
       R"({"expiresAt":null,"id":"c2","status":null,"title":""}])"},
  };
  const json::value auth = json::object{{"tokens", json::object{{"access_token", "a"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::object row = read_official_rate_limits("official-chatgpt-x", auth, parse(c.answer), kNow);
    const json::object& details = row.at("quotaDetails").as_object();
    // The windows are joined in the order in which the row lists them, so the comparison checks
    // that order too.
    std::string windows;
    for (const json::value& window : details.at("windows").as_array()) {
      if (!windows.empty()) windows += ' ';
      windows += std::string(window.at("limitId").as_string()) + "/" + std::string(window.at("window").as_string()) +
                 ":" + core::write_json(window.at("usedPercent")) + "/" +
                 core::write_json(window.at("remainingPercent")) + "/" + core::write_json(window.at("resetsAt")) +
                 "/" + core::write_json(window.at("windowSeconds"));
    }
    // Percentages are floating point and written with ".0"; the table leaves it out.
    for (std::size_t at; (at = windows.find(".0")) != std::string::npos;) windows.erase(at, 2);
    // The erasing above hits ".0" wherever it stands, so new cases must avoid fractions that begin
    // with a zero: 5.05 would become 55.
    EXPECT_EQ(windows, c.windows);
    EXPECT_EQ(core::write_json(details.at("planType")), c.plan);
    // A row without a quota and a row whose quota is null both read as "null" here, so the table
    // does not tell them apart.
    EXPECT_EQ(core::write_json(row.contains("quota") ? row.at("quota") : json::value(nullptr)), c.quota);
    EXPECT_EQ(core::write_json(details.at("resetCredits")), c.cards);
    EXPECT_EQ(details.at("source"), "codex-app-server");
    EXPECT_EQ(details.at("checkedAt"), kNow);
    EXPECT_EQ(row.at("id"), "official-chatgpt-x");
  }
}

TEST(ChatgptUsage, OnlyACompleteMainLimitGivesTheLowestWindow) {
  // The main limit has windows with 70 and 50 percent left, so the lowest is 50 with its reset
  // time of 900. The additional "spark" limit has 1 percent left; it is listed as the third window
  // but does not compete for the lowest.
  const auto usage = parse_chatgpt_usage(parse(
      R"({"plan_type":"plus","rate_limit":{"allowed":true,"primary_window":{"used_percent":30,"reset_at":700,)"
      R"("limit_window_seconds":18000},"secondary_window":{"used_percent":50,"reset_at":900}},)"
      R"("additional_rate_limits":[{"limit_name":"spark","normal_model_slug":"m","rate_limit":{"primary_window":)"
      R"({"used_percent":99,"reset_at":5}}}],"rate_limit_reset_credits":{"available_count":3}})"));
  ASSERT_TRUE(usage.lowest);
  EXPECT_EQ(usage.lowest->remaining_percent, 50);
  EXPECT_EQ(usage.lowest->resets_at, 900u);
  EXPECT_EQ(usage.details.at("windows").as_array().size(), 3u);
  EXPECT_EQ(usage.details.at("availableResetCredits"), 3);
  EXPECT_EQ(usage.details.at("ordinaryUsageAllowed"), true);

  const auto over = parse_chatgpt_usage(parse(R"({"rate_limit":{"primary_window":{"used_percent":120,"reset_at":7}}})"));
  EXPECT_FALSE(over.lowest);
  EXPECT_TRUE(over.details.at("windows").at(0).at("remainingPercent").is_null());
  // The first window is complete with 99 percent left, yet the second lacks a reset time, and that
  // alone removes the lowest value.
  const auto no_reset = parse_chatgpt_usage(parse(
      R"({"rate_limit":{"primary_window":{"used_percent":1,"reset_at":7},"secondary_window":{"used_percent":1}}})"));
  EXPECT_FALSE(no_reset.lowest);
}

TEST(OfficialUsageCache, KeepsTheNewestReadingOfALoginAndShowsOnlyOpenWindows) {
  TempDir data;
  auto row = [](std::string key, std::uint64_t checked, json::array windows) {
    return json::object{{"id", "official-chatgpt"}, {"accountKey", key}, {"status", "connected"},
                        {"quotaDetails", json::object{{"checkedAt", checked}, {"httpStatus", 200}, {"windows", windows},
                                                      {"resetCredits", json::array{}}}}};
  };
  // One window resets at 2000, one at 800, which is before the reading at 1000, and one names no
  // reset time. The cases below turn on these differences.
  const json::array windows{json::object{{"remainingPercent", 40}, {"resetsAt", 2000}},
                            json::object{{"remainingPercent", 10}, {"resetsAt", 800}},
                            json::object{{"remainingPercent", 70}}};
  store_official_usage(data.path(), row("k1", 1000, windows));
  const std::string stored = test::read_text(data / kOfficialUsageCacheName);
  EXPECT_EQ(stored.find("resetCredits"), std::string::npos);
  // For the same login a reading from 900 must not replace the one from 1000. Comparing the whole
  // file shows that nothing else in it changed either.
  store_official_usage(data.path(), row("k1", 900, {}));
  EXPECT_EQ(test::read_text(data / kOfficialUsageCacheName), stored) << "an older reading replaced a newer one";

  struct Case {
    const char* name;
    std::string key;
    std::uint64_t now;
    std::size_t shown;  // 0: no cached quota
  };
  // The stored reading is from 1000. At 1200 the window that reset at 800 is gone, which leaves
  // two. At 1300 the window without a reset time is exactly 300 s old and no longer shown, so one
  // remains. At 999 the reading lies in the future, and under "k2" it belongs to another login, so
  // neither view receives a quota.
  const Case cases[] = {
      {"a reset window that passed is dropped", "k1", 1200, 2},
      {"a window without reset time shows for 300 s", "k1", 1300, 1},
      {"a reading from the future is not shown", "k1", 999, 0},
      {"another login's reading is not shown", "k2", 1200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::object view{{"id", "official-chatgpt"}, {"accountKey", c.key}, {"status", "connected"}};
    cached_official_usage(data.path(), view, c.now);
    if (c.shown == 0) {
      EXPECT_FALSE(view.contains("quotaCached"));
    } else {
      EXPECT_EQ(view.at("quotaDetails").at("windows").as_array().size(), c.shown);
      EXPECT_EQ(view.at("quotaCached"), true);
    }
  }
  // This reading is from 10, far older than the stored 1000, and still wins: age is compared
  // between readings of the same login, not across logins.
  store_official_usage(data.path(), row("k2", 10, windows));
  EXPECT_NE(test::read_text(data / kOfficialUsageCacheName), stored) << "a new login's reading replaces the entry";
  remove_official_usage(data.path(), "official-chatgpt");
  // Removing the last account leaves a valid empty cache, and the file itself stays.
  EXPECT_EQ(test::read_text(data / kOfficialUsageCacheName), R"({"accounts":{},"version":1})");
}

}  // namespace
}  // namespace qv::signin
