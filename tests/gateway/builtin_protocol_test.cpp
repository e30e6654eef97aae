#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "gateway/upstream_address.hpp"
#include "support/temp_dir.hpp"

namespace qv::gateway {
namespace {

using protocol::Protocol;

namespace json = boost::json;

UpstreamConnection subscription_connection(std::string_view account_id) {
  json::object settings{{"id", "sub"}, {"adapter", "auto"}, {"baseUrl", "https://up.example/v1"},
                        {"subscriptionAccountId", account_id}};
  return UpstreamConnection{std::move(settings), false, false};
}

// A subscription connection whose model cache says nothing falls back to the
// verified model list that ships with the program.
TEST(BuiltinProtocols, SubscriptionWithoutCacheUsesTheVerifiedList) {
  test::TempDir data;
  const auto connection = subscription_connection("acct-1");
  struct Case {
    std::string_view model;
    Protocol fallback, expected;
  } cases[] = {
      {"glm-5.3-flashx", Protocol::responses, Protocol::chat_completions},
      {"claude-sonnet-4-5", Protocol::responses, Protocol::anthropic_messages},
      {"deepseek-v4-pro", Protocol::anthropic_messages, Protocol::anthropic_messages},
      {"deepseek-v4-pro", Protocol::chat_completions, Protocol::responses},
      {"no-such-model", Protocol::chat_completions, Protocol::chat_completions},
      {"GLM-5.3-FLASHX", Protocol::responses, Protocol::responses},  // the lookup is exact
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upstream_protocol_for(data.path(), connection, c.model, c.fallback), c.expected) << c.model;
  }
  EXPECT_EQ(resolve_upstream_protocol(data.path(), connection, "glm-5.3-flashx", "responses",
                                      builtin_protocol_catalog()),
            "chat-completions");
  // Copilot accounts speak Chat Completions whatever the list says.
  EXPECT_EQ(upstream_protocol_for(data.path(), subscription_connection("copilot-1"), "claude-sonnet-4-5",
                                  Protocol::responses),
            Protocol::chat_completions);
}

}  // namespace
}  // namespace qv::gateway
