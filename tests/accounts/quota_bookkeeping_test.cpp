/*
 * Checks how failed answers and quota reports change the routing state. Status and body are first
 * tried on the quota classifier alone; the fixture then feeds failures for account "A" into one
 * shared state and reads back the cooldown. Snapshots, errors and usage details go into that same
 * state, and the question whether all accounts are out of quota is answered from it together with
 * a view of accounts. Statements within a fixture test build on what earlier ones left behind, so
 * their order matters.
 */
#include <cmath>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "accounts/quota_bookkeeping.hpp"

namespace qv::accounts {
namespace {

namespace json = boost::json;

constexpr std::uint64_t kNow = 1'700'000'000;

// The same body counts with 429 but not with 401 or 500. It must be JSON with an object under
// "error", directly or inside "response"; a bare string there is not enough. Phrases are found in
// upper or mixed case, and a numeric code is passed over.
TEST(QuotaExhausted, RecognisesCodesAndPhrasesOnTheQuotaStatuses) {
  struct Case {
    std::uint16_t status;
    const char* body;
    bool exhausted;
  };
  const Case cases[] = {
      {429, R"({"error":{"code":"insufficient_quota"}})", true},
      {402, R"({"error":{"type":"credit_balance_too_low"}})", true},
      {429, R"({"response":{"error":{"type":"quota_exceeded"}}})", true},
      {429, R"({"error":{"message":"You hit the USAGE LIMIT REACHED wall"}})", true},
      {403, R"({"error":{"message":"账户余额不足"}})", true},
      {400, R"({"error":{"message":"Quota Exceeded"}})", true},
      {500, R"({"error":{"code":"insufficient_quota"}})", false},
      {401, R"({"error":{"code":"insufficient_quota"}})", false},
      {429, R"({"error":{"code":"rate_limit"}})", false},
      {429, R"(insufficient_quota)", false},
      {429, R"({"error":"insufficient_quota"})", false},
      {429, R"({"error":{"code":7,"message":"slow down"}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_quota_exhausted(c.status, c.body), c.exhausted) << c.status << " " << c.body;
}

class Cooldowns : public ::testing::Test {
 protected:
  // The cooldown's length and reason after one failure; 0 when none was set.
  std::pair<std::uint64_t, std::string> fail(std::uint16_t status, const char* body,
                                             const net::HttpHeaders& headers = {}) {
    // Only the cooldown is cleared; snapshots stay, which the test of the known reset relies on.
    shared.state.cooldowns.erase("A");
    if (!mark_account_failure_at(shared, "A", status, headers, body, kNow)) return {0, ""};
    const Cooldown& cooldown = shared.state.cooldowns.at("A");
    return {cooldown.until - kNow, cooldown.reason};
  }

  RoutingShared shared;
};

constexpr const char* kQuotaBody = R"({"error":{"code":"insufficient_quota"}})";

TEST_F(Cooldowns, QuotaCooldownLastsUntilTheKnownReset) {
  EXPECT_EQ(fail(429, kQuotaBody), std::make_pair(std::uint64_t{900}, std::string(msg::kReasonQuotaUsedUp)));
  // No quota left, a reset in 3,600 seconds and a check 5,000 seconds ago: the cooldown becomes
  // 3,600 instead of the 900 used without a snapshot.
  shared.state.snapshots["A"] = QuotaSnapshot{0, kNow + 3'600, kNow - 5'000};  // any age counts
  EXPECT_EQ(fail(429, kQuotaBody).first, 3'600u);
  // Retry-After outranks the known reset, 120 over 3,600. The mixed-case name here and the
  // lower-case one in the table below are both found.
  EXPECT_EQ(fail(429, kQuotaBody, {{"Retry-After", "120"}}).first, 120u);
  shared.state.snapshots["A"].resetsAt = kNow + 200'000;
  EXPECT_EQ(fail(429, kQuotaBody).first, 86'400u);
}

TEST_F(Cooldowns, DurationsByStatusAndRetryAfter) {
  struct Case {
    std::uint16_t status;
    const char* body;
    const char* retry_after;  // nullptr: no header
    std::uint64_t seconds;
    const char* reason;
  };
  // Without a usable header 401 gives a day, 429 gives 60 seconds, and 429 with a quota message
  // 900. Retry-After counts only as plain digits, held between 1 and 86,400: "0" becomes 1 and
  // "999999" becomes 86,400, while a date, a sign or a unit falls back to 60. The last four
  // statuses set no cooldown.
  const Case cases[] = {
      {401, "{}", nullptr, 86'400, msg::kReasonSignInNeeded},
      {401, "{}", "0", 1, msg::kReasonSignInNeeded},
      {401, "{}", "30", 30, msg::kReasonSignInNeeded},
      {429, "{}", nullptr, 60, msg::kReasonRateLimited},
      {429, "not json", "999999", 86'400, msg::kReasonRateLimited},
      {429, "{}", "Wed, 21 Oct 2015 07:28:00 GMT", 60, msg::kReasonRateLimited},
      {429, "{}", "-5", 60, msg::kReasonRateLimited},
      {429, "{}", "+5", 60, msg::kReasonRateLimited},
      {429, "{}", "5s", 60, msg::kReasonRateLimited},
      {429, R"({"error":{"message":"USAGE LIMIT REACHED"}})", nullptr, 900, msg::kReasonQuotaUsedUp},
      {403, kQuotaBody, nullptr, 0, ""},
      {400, kQuotaBody, nullptr, 0, ""},
      {402, kQuotaBody, nullptr, 0, ""},
      {500, "{}", "5", 0, ""},
  };
  for (const auto& c : cases) {
    net::HttpHeaders headers;
    if (c.retry_after != nullptr) headers.emplace_back("retry-after", c.retry_after);
    EXPECT_EQ(fail(c.status, c.body, headers), std::make_pair(c.seconds, std::string(c.reason)))
        << c.status << " " << c.body << " " << (c.retry_after ? c.retry_after : "-");
  }
}

TEST_F(Cooldowns, SnapshotsAreClampedAndReturningQuotaEndsOnlyAQuotaCooldown) {
  record_quota_error(shared, "A", "failed");
  record_quota_snapshot_at(shared, "A", -5, 0, kNow);
  EXPECT_EQ(shared.state.snapshots.at("A").remainingPercent, 0);
  EXPECT_FALSE(shared.state.quotaErrors.contains("A"));
  record_quota_snapshot_at(shared, "A", 130, 7, kNow);
  EXPECT_EQ(shared.state.snapshots.at("A").remainingPercent, 100);
  EXPECT_EQ(shared.state.snapshots.at("A").resetsAt, 7u);
  // A value that is not a number is dropped whole: the time passed is kNow + 1, yet checkedAt
  // stays kNow.
  record_quota_snapshot_at(shared, "A", std::nan(""), 0, kNow + 1);
  EXPECT_EQ(shared.state.snapshots.at("A").checkedAt, kNow);

  shared.state.cooldowns["A"] = Cooldown{kNow + 100, msg::kReasonQuotaUsedUp};
  record_quota_snapshot_at(shared, "A", 0, 0, kNow);
  EXPECT_TRUE(shared.state.cooldowns.contains("A"));
  record_quota_snapshot_at(shared, "A", 40, 0, kNow);
  EXPECT_FALSE(shared.state.cooldowns.contains("A"));
  shared.state.cooldowns["A"] = Cooldown{kNow + 100, msg::kReasonRateLimited};
  record_quota_snapshot_at(shared, "A", 40, 0, kNow);
  EXPECT_TRUE(shared.state.cooldowns.contains("A"));

  // The given checkedAt of 1 is overwritten with a later time. This function takes no time
  // argument, so only "greater than" can be tested.
  cache_usage_details(shared, "A", json::object{{"checkedAt", 1}, {"planType", "plus"}});
  EXPECT_GT(shared.state.usageDetails.at("A").at("checkedAt").to_number<std::uint64_t>(), 1u);
  record_quota_error(shared, "A", "");
  EXPECT_FALSE(shared.state.snapshots.contains("A"));
  EXPECT_FALSE(shared.state.usageDetails.contains("A"));
  EXPECT_EQ(shared.state.quotaErrors.at("A"), "");
}

TEST_F(Cooldowns, AllAccountsExhaustedOnlyWhenEveryServingAccountIsOutOfQuota) {
  // C is signed out and cursor-1 belongs to another platform, so neither holds back the answer for
  // A; only A and B count.
  json::value view = json::object{
      {"accounts", json::array{json::object{{"id", "A"}, {"status", "connected"}},
                               json::object{{"id", "B"}, {"status", "connected"}},
                               json::object{{"id", "C"}, {"status", "signed-out"}},
                               json::object{{"id", "cursor-1"}, {"status", "connected"}}}}};
  EXPECT_FALSE(all_accounts_exhausted_at(shared, "A", view, kNow));
  shared.state.cooldowns["A"] = Cooldown{kNow + 10, msg::kReasonQuotaUsedUp};
  shared.state.cooldowns["B"] = Cooldown{kNow + 10, msg::kReasonRateLimited};
  EXPECT_FALSE(all_accounts_exhausted_at(shared, "A", view, kNow));
  shared.state.cooldowns["B"].reason = msg::kReasonQuotaUsedUp;
  EXPECT_TRUE(all_accounts_exhausted_at(shared, "A", view, kNow));
  EXPECT_FALSE(all_accounts_exhausted_at(shared, "A", view, kNow + 10));  // the cooldowns ran out
  // The third member excludes accounts. With both left out, the empty set answers false rather
  // than counting as exhausted.
  shared.policies["chatgpt"] = Policy{"exhaust", "", {"A", "B"}, {}};
  EXPECT_FALSE(all_accounts_exhausted_at(shared, "A", view, kNow));  // no account may serve
  // Only A may serve under the fixed policy, so B having quota again changes nothing, even when
  // the question is asked for B.
  shared.policies["chatgpt"] = Policy{"fixed", "A", {}, {}};
  shared.state.cooldowns.erase("B");
  EXPECT_TRUE(all_accounts_exhausted_at(shared, "B", view, kNow));
}

}  // namespace
}  // namespace qv::accounts
