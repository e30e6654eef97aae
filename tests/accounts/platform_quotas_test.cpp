// The quota framework with a stand-in reader registered for "claude": what one
// platform refresh records and reports, the throttle of the background refresh,
// and the time values of the usage answers.

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "accounts/platform_quotas.hpp"
#include "accounts/subscription_stores.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace qv::accounts {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

template <typename T>
T run(asio::io_context& io, net::Awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // The fixture runs several refreshes on one context, and each run() leaves it stopped. Without
  // the restart the next refresh would not be carried out, and get() would block.
  io.restart();
  io.run();
  return future.get();
}

// Claude Code accounts as the sign-ins would list them.
class ClaudeAccounts final : public PlatformSignins {
 public:
  explicit ClaudeAccounts(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  // Stands in for the real list of sign-ins. Every id given to the constructor shows up as a
  // connected claude account, and an empty list gives a platform without accounts.
  net::Awaitable<json::object> claude_accounts_snapshot(SubscriptionStores&) override {
    json::array rows;
    for (const std::string& id : ids_) {
      rows.emplace_back(json::object{
          {"id", id}, {"label", id}, {"email", ""}, {"platform", "claude"}, {"status", "connected"}});
    }
    co_return json::object{{"accounts", std::move(rows)}, {"flow", nullptr}, {"installed", true}};
  }

 private:
  std::vector<std::string> ids_;
};

// What the stand-in reader answers per account, and how often it was asked.
std::map<std::string, QuotaWindows>& scripted() {
  // Shared by all tests in this program, like the counter below, so the fixture empties both
  // before each test.
  static std::map<std::string, QuotaWindows> answers;
  return answers;
}
std::atomic<int> g_readings{0};

// The id is taken by value, so the coroutine has its own copy that is still there after the pause.
net::Awaitable<QuotaWindows> stand_in_reader(SubscriptionStores&, std::string account_id) {
  ++g_readings;
  // Every reading yields once, so that the readings of one refresh overlap.
  asio::steady_timer pause(co_await asio::this_coro::executor, 5ms);
  co_await pause.async_wait(asio::use_awaitable);
  // The answer is looked up after the pause. An account without a scripted answer makes at()
  // throw, so a test has to script every account that it lets the refresh read.
  co_return scripted().at(account_id);
}

// Members are destroyed in reverse order: io goes first, with any coroutine still waiting in it,
// while the stores and the folder they point to still exist.
struct QuotaFixture {
  test::TempDir dir;
  std::shared_ptr<SubscriptionStores> stores = std::make_shared<SubscriptionStores>();
  asio::io_context io;

  explicit QuotaFixture(std::vector<std::string> claude_ids) {
    stores->data_root = dir.path();
    stores->vault = new_vault();
    stores->signins = std::make_shared<ClaudeAccounts>(std::move(claude_ids));
    // Readers are registered by platform name. Only claude gets one here, which leads each of its
    // accounts to stand_in_reader.
    stores->quota_readers->add("claude", stand_in_reader);
    g_readings = 0;
    scripted().clear();
  }

  QuotaResult refresh(std::string platform) { return run(io, refresh_platform_quotas(*stores, std::move(platform))); }
  RoutingState& state() { return stores->routing->state; }
};

// A failure in the middle account must not keep the others from being read and recorded, yet the
// refresh as a whole returns that failure.
TEST(PlatformQuotas, OneFailingAccountIsReportedAfterTheOthersRecorded) {
  QuotaFixture fx({"claude-subscription-a", "claude-subscription-b", "claude-subscription-c"});
  // Each window is a remaining percentage and a reset time. The snapshot keeps the window with the
  // least left: of 80, 30 and 30 that is 30, and of the two equal ones the first, which resets at
  // 200.
  scripted()["claude-subscription-a"] = std::vector<QuotaWindow>{{80, 100}, {30, 200}, {30, 300}};
  scripted()["claude-subscription-b"] = std::unexpected(std::string("读取 Claude 额度失败（HTTP 500）"));
  scripted()["claude-subscription-c"] = std::vector<QuotaWindow>{{55, 0}};
  // An older error, put there to show that a platform refresh neither overwrites nor clears the
  // entry of the account that failed.
  fx.state().quotaErrors["claude-subscription-b"] = "earlier";

  auto result = fx.refresh("claude");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "读取 Claude 额度失败（HTTP 500）");
  // All three accounts were asked, so the error of b did not stop the round before c.
  EXPECT_EQ(g_readings, 3);
  ASSERT_TRUE(fx.state().snapshots.contains("claude-subscription-a"));
  EXPECT_EQ(fx.state().snapshots.at("claude-subscription-a").remainingPercent, 30);
  EXPECT_EQ(fx.state().snapshots.at("claude-subscription-a").resetsAt, 200u) << "the first of equal windows wins";
  ASSERT_TRUE(fx.state().snapshots.contains("claude-subscription-c"));
  EXPECT_EQ(fx.state().snapshots.at("claude-subscription-c").remainingPercent, 55);
  EXPECT_FALSE(fx.state().snapshots.contains("claude-subscription-b"));
  EXPECT_EQ(fx.state().quotaErrors.at("claude-subscription-b"), "earlier") << "this platform's failure is only returned";
  EXPECT_TRUE(fx.state().lastQuotaRefresh.contains("claude"));

  // A reading that succeeds but brings no window counts as a failure too, with its own message.
  // The scripts of a and c still stand from above.
  scripted()["claude-subscription-b"] = std::vector<QuotaWindow>{};
  auto empty = fx.refresh("claude");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), msg::kQuotaNoWindow);
}

// Even a refresh that has nothing to read records its start, so that the background refresh
// doesn't try again on every call.
TEST(PlatformQuotas, PlatformsWithoutAccountsOrQuotasAnswerAndStillHoldOffTheBackgroundRefresh) {
  QuotaFixture fx({});
  // A known platform with no account and an unknown platform get different messages. The empty
  // name counts as unknown.
  const std::pair<std::string, std::string> cases[] = {
      {"claude", msg::kQuotaNoConnectedAccount},
      {"grok", msg::kQuotaNoConnectedAccount},
      {"chatgpt", msg::kQuotaNoConnectedAccount},
      {"gemini", msg::kQuotaPlatformUnsupported},
      {"", msg::kQuotaPlatformUnsupported},
  };
  for (const auto& [platform, message] : cases) {
    auto result = fx.refresh(platform);
    ASSERT_FALSE(result) << platform;
    EXPECT_EQ(result.error(), message) << platform;
    // The entry is written under the name as given, for unknown platforms and the empty one as
    // well.
    EXPECT_TRUE(fx.state().lastQuotaRefresh.contains(platform)) << platform;
  }
  EXPECT_EQ(g_readings, 0);
}

TEST(PlatformQuotas, BackgroundRefreshStartsOncePerIntervalAndNeverForChatgpt) {
  QuotaFixture fx({"claude-subscription-a"});
  scripted()["claude-subscription-a"] = std::vector<QuotaWindow>{{40, 0}};
  const auto executor = fx.io.get_executor();

  // The strategy is tested first, before any start is recorded, so that the refusal can't come
  // from the interval.
  fx.stores->routing->policies["claude"].strategy = "exhaust";
  EXPECT_FALSE(start_background_quota_refresh(fx.stores, "claude", executor, 1000)) << "not a quota-driven strategy";

  fx.stores->routing->policies["claude"].strategy = "most-remaining";
  fx.stores->routing->policies["chatgpt"].strategy = "most-remaining";
  int started = 0;
  // All ten calls use the time 1000, and nothing queued on io has run yet. The first start must
  // therefore be noted at the call itself; if only the refresh noted it, all ten would start. Each
  // true adds one to the count.
  for (int call = 0; call < 10; ++call) started += start_background_quota_refresh(fx.stores, "claude", executor, 1000);
  EXPECT_EQ(started, 1);
  // Refused although its strategy is the same one that just started claude, so the platform
  // decides here.
  EXPECT_FALSE(start_background_quota_refresh(fx.stores, "chatgpt", executor, 1000));
  // This runs the refresh queued by the single successful start. The context is new, so no restart
  // is needed yet.
  fx.io.run();
  EXPECT_EQ(g_readings, 1);
  EXPECT_EQ(fx.state().snapshots.at("claude-subscription-a").remainingPercent, 40);
  EXPECT_FALSE(fx.state().lastQuotaRefresh.contains("chatgpt"));

  // The refresh itself marked its own start; the next one waits the interval from there.
  const std::uint64_t marked = fx.state().lastQuotaRefresh.at("claude");
  // One second short of the interval is still too early, while a call at exactly the full interval
  // starts. The strategy is still most-remaining here, so only the time can be the reason for the
  // refusal.
  EXPECT_FALSE(start_background_quota_refresh(fx.stores, "claude", executor, marked + kQuotaRefreshIntervalSecs - 1));
  // A second strategy that depends on quotas and so permits the background refresh.
  fx.stores->routing->policies["claude"].strategy = "reset-soon";
  EXPECT_TRUE(start_background_quota_refresh(fx.stores, "claude", executor, marked + kQuotaRefreshIntervalSecs));
  // The run above used up its work and left the context stopped, so the second refresh needs a
  // restart to be carried out.
  fx.io.restart();
  fx.io.run();
  EXPECT_EQ(g_readings, 2);
}

// Whole seconds pass as a number or as digits in a string, and a date with an offset is converted
// to UTC: 08:00 at +08:00 is midnight. A value in milliseconds is returned unchanged and not
// divided down. Negative numbers, fractions, times before 1970 and other JSON types give 0.
TEST(PlatformQuotas, TimestampSecondsOfUsageAnswers) {
  // The texts are JSON, so the raw literals with inner quotes are strings and the bare ones are
  // numbers, null, true or an array.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"1767225600", 1767225600},
      {R"("1767225600")", 1767225600},
      {R"("2026-01-01T00:00:00Z")", 1767225600},
      {R"("2026-01-01T08:00:00+08:00")", 1767225600},
      {R"("1767225600000")", 1767225600000},
      {"0", 0},
      {"-5", 0},
      {"1.5", 0},
      {R"("1.5")", 0},
      {R"("soon")", 0},
      {R"("")", 0},
      {R"("1969-12-31T23:59:59Z")", 0},
      {"null", 0},
      {"true", 0},
      {"[1]", 0},
  };
  for (const auto& [text, seconds] : cases) {
    EXPECT_EQ(timestamp_seconds(core::parse_json(text).value()), seconds) << text;
  }
}

}  // namespace
}  // namespace qv::accounts
