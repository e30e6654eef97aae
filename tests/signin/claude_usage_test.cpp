/*
 * Checks how the usage answer for a Claude subscription becomes quota windows, first on parsed
 * JSON alone and then through a whole request. The request tests load real stores from a temporary
 * directory whose command line names a local fake upstream, read the quota once, and compare
 * either the windows or the exact error message. The coroutine under test is driven to its end by
 * a local event loop, so each check sees a finished result.
 */
#include "signin/claude_usage.hpp"

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "accounts/subscription_stores.hpp"
#include "core/command_line.hpp"
#include "core/json.hpp"
#include "signin/messages.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace qv::signin {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::write_text;

// Gives the coroutine an event loop of its own. The loop returns only when no work is left, so the
// future is ready by then, and get() rethrows an exception that escaped the coroutine.
template <typename T>
T run(net::Awaitable<T> work) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return future.get();
}

std::string windows_text(const std::vector<accounts::QuotaWindow>& windows) {
  std::string out;
  for (const accounts::QuotaWindow& w : windows) out += std::to_string(w.remaining_percent) + "@" + std::to_string(w.resets_at) + ";";
  return out;
}

TEST(ClaudeUsage, EachWindowWithANumericUtilizationCountsInItsOrder) {
  struct Case {
    const char* answer;
    const char* windows;
  };
  // Remaining is 100 minus utilization, so 90.5 leaves 9.5. The first reset is 1767225600 plus
  // five hours, 1767243600, with the half second dropped. A utilization that is null or a string
  // drops its window, while an unreadable or pre-1970 reset keeps the window with reset 0.
  const Case cases[] = {
      {R"({"five_hour":{"utilization":20,"resets_at":"2026-01-01T05:00:00.5+00:00"},)"
       R"("seven_day":{"utilization":90.5,"resets_at":"2026-01-07T00:00:00Z"}})",
       "80.000000@1767243600;9.500000@1767744000;"},
      {R"({"seven_day":{"utilization":0,"resets_at":1767225600},"five_hour":{"utilization":null}})",
       "100.000000@1767225600;"},
      {R"({"five_hour":{"utilization":"20","resets_at":"1767225600"},"seven_day":{"utilization":50,"resets_at":"soon"}})",
       "50.000000@0;"},
      {R"({"five_hour":{"utilization":10,"resets_at":"1969-12-31T00:00:00Z"}})", "90.000000@0;"},
      {R"({"seven_day_opus":{"utilization":10}})", ""},
      {"[]", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windows_text(claude_usage_windows(core::parse_json(c.answer).value())), c.windows) << c.answer;
  }
}

struct UsageFixture {
  test::TempDir dir;
  test::FakeUpstream upstream;
  std::shared_ptr<accounts::SubscriptionStores> stores;

  UsageFixture() {
    const fs::path home = dir / "claude-subscription-homes" / "claude-one";
    fs::create_directories(home);
    // The expiry is in milliseconds and lies in the year 2100, so the token counts as current.
    write_text(home / ".credentials.json",
               R"({"claudeAiOauth":{"accessToken":"live-token","refreshToken":"r","expiresAt":4102444800000}})");
    write_text(dir / "claude-subscription-accounts.json",
               R"([{"id":"claude-subscription-1","label":"Claude-1","email":"a@example.com",)"
               R"("directory":"claude-one","signed_out":false}])");
    const core::CommandLine line({"qel-vask", "--vorna-root", dir.path().string(), "--rpc",
                                  "--subscription-test-endpoint", upstream.url("/")});
    // The stores read both files here, so these must be written first.
    stores = accounts::load_subscription_stores(dir.path(), true, line).value();
  }

  accounts::QuotaWindows read() {
    return run(read_claude_quota(*stores, "claude-subscription-1"));
  }
};

TEST(ClaudeUsage, TheAnswerOfTheUsageInterfaceAtTheBaseWithoutItsVersion) {
  UsageFixture fx;
  fx.upstream.answer("GET", "/api/oauth/usage",
                     test::FakeAnswer::json(200, R"({"five_hour":{"utilization":20},"seven_day":{"utilization":90}})"));
  auto windows = fx.read();
  ASSERT_TRUE(windows) << windows.error();
  EXPECT_EQ(windows_text(*windows), "80.000000@0;10.000000@0;");
  const test::RecordedRequest request = fx.upstream.requests().at(0);
  EXPECT_EQ(request.header("authorization"), "Bearer live-token");
  EXPECT_EQ(request.header("anthropic-beta"), "oauth-2025-04-20");
}

TEST(ClaudeUsage, FailuresInTheProgramsOwnWords) {
  {
    // A refused request reports its HTTP status inside the message.
    UsageFixture fx;
    fx.upstream.answer("GET", "/api/oauth/usage", test::FakeAnswer::json(403, "{}"));
    EXPECT_EQ(fx.read().error(), std::string(msg::kClaudeUsageStatusHead) + "403" + msg::kClaudeUsageStatusTail);
  }
  {
    UsageFixture fx;
    fx.upstream.answer("GET", "/api/oauth/usage", test::FakeAnswer::text(200, "application/json", "<html>"));
    EXPECT_EQ(fx.read().error(), msg::kClaudeUsageUnrecognised);
  }
  {
    UsageFixture fx;
    fx.stores->claude.anthropic_api_base = "http://127.0.0.1:1/v1";
    EXPECT_EQ(fx.read().error(), msg::kClaudeUsageNoAnswer);
  }
}

}  // namespace
}  // namespace qv::signin
