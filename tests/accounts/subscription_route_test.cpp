// What the answer watcher of a subscription request leaves in the routing state.

#include <string>

#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "accounts/routing_state.hpp"
#include "accounts/subscription_route.hpp"

namespace qv::accounts {
namespace {

// Each row is one message text and whether it should leave an affinity entry. The id counts when
// it sits in a nested response object, or at the top level if "object" is "response". At 256 bytes
// it is kept, at 257 it is dropped, and an empty id or text that is not JSON leaves nothing.
TEST(ResponseAffinity, AnswerIdsUpTo256BytesKeepTheirAccount) {
  RoutingShared shared;
  const std::string longest(256, 'r');
  const std::string too_long(257, 'r');
  const std::pair<std::string, bool> cases[] = {
      {R"({"type":"response.created","response":{"id":"resp_1"}})", true},
      {R"({"object":"response","id":")" + longest + "\"}", true},
      {R"({"object":"response","id":")" + too_long + "\"}", false},
      {R"({"object":"chat.completion","id":"resp_2"})", false},
      {R"({"object":"response","id":""})", false},
      {"data: not json", false},
  };
  for (const auto& [text, recorded] : cases) {
    // Clearing first makes the size speak for this row alone.
    shared.state.affinity.clear();
    record_response_affinity_at(shared, "acct-b", text, 1000);
    EXPECT_EQ(shared.state.affinity.size(), recorded ? 1u : 0u) << text;
  }
  // Neither "type" nor "object" is needed when a nested response carries the id. The entry keeps
  // the time that was passed in.
  record_response_affinity_at(shared, "acct-b", R"({"response":{"id":"resp_x"}})", 1234);
  const AccountAffinity& kept = shared.state.affinity.at("chatgpt:response:resp_x");
  EXPECT_EQ(kept.accountId, "acct-b");
  EXPECT_EQ(kept.at, 1234u);
}

// The error code sits inside the nested response of a failed event. It must start a cooldown that
// ends after the given time of 1000, while a completed event starts none.
TEST(ResponseAffinity, QuotaErrorInAStreamEventCoolsTheAccount) {
  RoutingShared shared;
  record_response_affinity_at(
      shared, "acct-a",
      R"({"type":"response.failed","response":{"id":"resp_f","error":{"code":"usage_limit_reached"}}})", 1000);
  ASSERT_TRUE(shared.state.cooldowns.contains("acct-a"));
  EXPECT_EQ(shared.state.cooldowns.at("acct-a").reason, msg::kReasonQuotaUsedUp);
  EXPECT_GT(shared.state.cooldowns.at("acct-a").until, 1000u);
  record_response_affinity_at(shared, "acct-b", R"({"type":"response.completed","response":{"id":"r"}})", 1000);
  EXPECT_FALSE(shared.state.cooldowns.contains("acct-b"));
}

TEST(RoutingNotices, KeepTheNewestSixteenWithIncreasingNumbers) {
  RoutingShared shared;
  // Eighteen notices go in and sixteen stay, so n1 and n2 fall out at the front. Numbers are not
  // reused or shifted: the remaining ids run from 3 to 18.
  for (int i = 1; i <= 18; ++i) push_routing_notice(shared, "n" + std::to_string(i));
  ASSERT_EQ(shared.state.notices.size(), kNoticesKept);
  EXPECT_EQ(shared.state.notices.front().id, 3u);
  EXPECT_EQ(shared.state.notices.front().message, "n3");
  EXPECT_EQ(shared.state.notices.back().id, 18u);
}

}  // namespace
}  // namespace qv::accounts
