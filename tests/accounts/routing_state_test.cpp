/*
 * Checks which account a request is given and how that choice is remembered. A view of accounts,
 * the platform's policy and the shared routing state go into the selection, which answers with a
 * lease or a message. A lease raises the account's count of live requests until it is released;
 * pick counts and sticky scopes outlast it and steer later choices. The pick helper drops its
 * lease at once, so tests about live requests hold leases themselves.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "accounts/routing_state.hpp"

namespace qv::accounts {
namespace {

namespace json = boost::json;

constexpr std::uint64_t kNow = 1'700'000'000;

// An accounts view of the given ids; each is "connected" unless listed as signed out.
json::value view(const std::vector<std::string>& ids, const std::vector<std::string>& signed_out = {}) {
  json::array accounts;
  for (const auto& id : ids) {
    const bool out = std::find(signed_out.begin(), signed_out.end(), id) != signed_out.end();
    accounts.push_back(json::object{{"id", id}, {"status", out ? "signed-out" : "connected"}});
  }
  return json::object{{"accounts", std::move(accounts)}};
}

class Routing : public ::testing::Test {
 protected:
  void set_policy(const std::string& platform, Policy policy) { shared->policies[platform] = std::move(policy); }

  // Chooses and releases at once; the chosen id or the message.
  std::string pick(const std::string& connection, const json::value& accounts, const std::string& scope = "",
                   std::uint64_t now = kNow, const std::string& model = "") {
    // The request points at the caller's view and does not own it, so the view must live through
    // the selection.
    SelectionRequest request{connection, &accounts, scope, model, {}};
    auto lease = select_subscription_account_at(shared, request, now);
    if (!lease) return lease.error();
    // The id is copied out before the lease goes out of scope, so the live count falls again while
    // the pick count and a sticky scope stay.
    return lease->account_id();
  }

  std::shared_ptr<RoutingShared> shared = std::make_shared<RoutingShared>();
};

TEST_F(Routing, BalancedWithAnOrderRotatesNewSessionsAndStickySessionsLeaveTheRotation) {
  // The view lists the accounts backwards to show that the policy's order leads. s1 to s3 take a,
  // b and c, and s4 wraps round to a; the repeated s2 does not move the rotation, or s3 would get
  // cursor-a.
  set_policy("cursor", Policy{"balanced", "", {}, {"cursor-a", "cursor-b", "cursor-c"}});
  const json::value accounts = view({"cursor-c", "cursor-b", "cursor-a"});
  EXPECT_EQ(pick("cursor-a", accounts, "s1"), "cursor-a");
  EXPECT_EQ(pick("cursor-a", accounts, "s2"), "cursor-b");
  EXPECT_EQ(pick("cursor-a", accounts, "s2"), "cursor-b");  // sticky: the rotation stays
  EXPECT_EQ(pick("cursor-a", accounts, "s3"), "cursor-c");
  EXPECT_EQ(pick("cursor-a", accounts, "s4"), "cursor-a");
}

TEST_F(Routing, BalancedWithoutAnOrderPrefersFewestLiveRequestsThenFewestPicks) {
  set_policy("chatgpt", Policy{"balanced", "", {}, {}});
  const json::value accounts = view({"A", "B"});
  SelectionRequest request{"A", &accounts, "", "", {}};
  auto first = select_subscription_account_at(shared, request, kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->account_id(), "A");
  EXPECT_EQ(pick("A", accounts), "B");  // A still has a live request
  first->release();
  // The second release does nothing; lowering the unsigned count again would wrap it round.
  first->release();
  EXPECT_EQ(shared->state.activeRequests.at("A"), 0u);
  EXPECT_EQ(pick("A", accounts), "A");  // equal picks again: view order
}

TEST_F(Routing, LeaseIsReleasedExactlyOnceAcrossMovesAndDrops) {
  const json::value accounts = view({"A"});
  SelectionRequest request{"A", &accounts, "", "", {}};
  {
    auto lease = select_subscription_account_at(shared, request, kNow);
    ASSERT_TRUE(lease);
    auto second = select_subscription_account_at(shared, request, kNow);
    EXPECT_EQ(shared->state.activeRequests.at("A"), 2u);
    AccountLease moved = std::move(*lease);
    // Assigning to moved ends the lease it holds, which takes the count from 2 to 1. The two
    // emptied leases count nothing when the block ends, so moved alone brings 1 to 0.
    moved = std::move(*second);  // the first lease goes here
    EXPECT_EQ(shared->state.activeRequests.at("A"), 1u);
  }
  EXPECT_EQ(shared->state.activeRequests.at("A"), 0u);
  EXPECT_EQ(shared->state.picks.at("A"), 2u);
}

TEST_F(Routing, MostRemainingTrustsOnlyFreshSnapshots) {
  set_policy("chatgpt", Policy{"most-remaining", "", {}, {}});
  // A reports more quota, but 400 seconds ago, so B's fresh 80 wins; at 299 seconds A's 95 counts.
  shared->state.snapshots["A"] = QuotaSnapshot{95, 0, kNow - 400};
  shared->state.snapshots["B"] = QuotaSnapshot{80, 0, kNow - 10};
  EXPECT_EQ(pick("A", view({"A", "B"})), "B");
  shared->state.snapshots["A"].checkedAt = kNow - 299;
  EXPECT_EQ(pick("A", view({"A", "B"})), "A");
}

TEST_F(Routing, SnapshotResettingNowIsNotUsable) {
  set_policy("chatgpt", Policy{"most-remaining", "", {}, {}});
  // A reset at exactly the current time makes the 90 percent outdated; with the reset one second
  // later it still holds. A reset of 0, as for B, does not spoil a snapshot.
  shared->state.snapshots["A"] = QuotaSnapshot{90, kNow, kNow};
  shared->state.snapshots["B"] = QuotaSnapshot{10, 0, kNow};
  EXPECT_EQ(pick("A", view({"A", "B"})), "B");
  shared->state.snapshots["A"].resetsAt = kNow + 1;
  EXPECT_EQ(pick("A", view({"A", "B"})), "A");
}

TEST_F(Routing, ResetSoonPrefersTheEarliestResetWithQuotaLeft) {
  set_policy("chatgpt", Policy{"reset-soon", "", {}, {}});
  shared->state.snapshots["A"] = QuotaSnapshot{50, kNow + 500, kNow};
  shared->state.snapshots["B"] = QuotaSnapshot{50, kNow + 100, kNow};
  // C resets first, in 10 seconds, but has nothing left; B with 100 comes before A with 500.
  shared->state.snapshots["C"] = QuotaSnapshot{0, kNow + 10, kNow};
  EXPECT_EQ(pick("A", view({"A", "B", "C"})), "B");
}

TEST_F(Routing, ExhaustKeepsTheCurrentAccountUntilItIsFilteredOut) {
  const json::value accounts = view({"A", "B", "C"});
  // With no policy set, selection keeps to the current account, which is the connection's own
  // until another is stored.
  EXPECT_EQ(pick("B", accounts), "B");
  shared->state.currentAccount["B"] = "C";
  EXPECT_EQ(pick("B", accounts), "C");
  shared->state.cooldowns["C"] = Cooldown{kNow + 1, msg::kReasonRateLimited};
  // A is the first usable row. This pick leaves the stored current account at C, which is why C
  // returns once its cooldown is over.
  EXPECT_EQ(pick("B", accounts), "A");
  shared->state.cooldowns["C"].until = kNow;  // an expired cooldown stops filtering
  EXPECT_EQ(pick("B", accounts), "C");
  set_policy("chatgpt", Policy{"exhaust", "", {"A"}, {"C", "B", "C"}});
  EXPECT_EQ(pick("B", view({"A", "B", "C"}, {"C"})), "B");
}

TEST_F(Routing, FixedServesOnlyItsAccount) {
  // The exclusion list names B too, yet the fixed account still serves; when it is signed out, no
  // other account takes over.
  set_policy("chatgpt", Policy{"fixed", "B", {"B"}, {}});
  EXPECT_EQ(pick("A", view({"A", "B"})), "B");
  EXPECT_EQ(pick("A", view({"A", "B"}, {"B"})), msg::kFixedAccountUnavailable);
  set_policy("chatgpt", Policy{});
  EXPECT_EQ(pick("A", view({"A"}, {"A"})), msg::kNoRoutableAccount);
  EXPECT_EQ(pick("A", view({"cursor-1", "official-chatgpt"})), msg::kNoRoutableAccount);
}

TEST_F(Routing, ModelKnowledgeFiltersOtherAccounts) {
  // A has no model list and passes unless the pair is marked unsupported, while a list must
  // contain the model. For gpt-y A is marked and B's list lacks it, so only C can serve.
  shared->state.modelSets["B"] = {"gpt-x"};
  shared->state.modelSets["C"] = {"gpt-y"};
  shared->state.unsupportedModels.insert({"A", "gpt-y"});
  shared->state.currentAccount["A"] = "C";
  EXPECT_EQ(pick("A", view({"A", "B", "C"}), "", kNow, "gpt-x"), "A");  // C lacks the model
  EXPECT_EQ(pick("A", view({"A", "B", "C"}), "", kNow, "gpt-y"), "C");
  EXPECT_EQ(pick("A", view({"A", "B"}), "", kNow, "gpt-y"), msg::kNoRoutableAccount);
}

TEST_F(Routing, TriedAccountsAreSkipped) {
  const json::value accounts = view({"A", "B"});
  SelectionRequest request{"A", &accounts, "", "", {"A"}};
  auto lease = select_subscription_account_at(shared, request, kNow);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->account_id(), "B");
}

TEST_F(Routing, AffinityAgesOutAtOneDayAndAnOverfullMapIsCleared) {
  const json::value accounts = view({"A", "B"});
  EXPECT_EQ(pick("A", accounts, "kept", kNow), "A");
  EXPECT_EQ(pick("A", accounts, "gone", kNow), "A");
  // Keys are platform and scope joined by a colon. An age of 86,399 seconds still binds the scope
  // to B; at 86,400 the entry is ignored and rewritten with A.
  shared->state.affinity["chatgpt:kept"] = AccountAffinity{"B", kNow - 86'399};
  shared->state.affinity["chatgpt:gone"] = AccountAffinity{"B", kNow - 86'400};
  EXPECT_EQ(pick("A", accounts, "kept", kNow), "B");
  EXPECT_EQ(pick("A", accounts, "gone", kNow), "A");
  EXPECT_EQ(shared->state.affinity.at("chatgpt:gone").accountId, "A");

  shared->state.affinity.clear();
  for (int index = 0; index < 4'096; ++index) {
    shared->state.affinity["chatgpt:" + std::to_string(index)] = AccountAffinity{"B", kNow};
  }
  EXPECT_EQ(pick("A", accounts, "0", kNow), "B");
  EXPECT_EQ(shared->state.affinity.size(), 4'096u);
  shared->state.affinity["chatgpt:extra"] = AccountAffinity{"B", kNow};
  EXPECT_EQ(pick("A", accounts, "0", kNow), "A");  // 4,097 entries: all gone before the choice
  EXPECT_EQ(shared->state.affinity.size(), 1u);
}

TEST_F(Routing, StickyAccountCoolingDownIsReplaced) {
  const json::value accounts = view({"A", "B"});
  shared->state.affinity["chatgpt:s"] = AccountAffinity{"B", kNow};
  shared->state.cooldowns["B"] = Cooldown{kNow + 60, msg::kReasonRateLimited};
  EXPECT_EQ(pick("A", accounts, "s"), "A");
  EXPECT_EQ(shared->state.affinity.at("chatgpt:s").accountId, "A");
  EXPECT_EQ(pick("A", accounts, ""), "A");
  EXPECT_EQ(shared->state.affinity.size(), 1u);  // an empty scope neither reads nor writes
}

}  // namespace
}  // namespace qv::accounts
