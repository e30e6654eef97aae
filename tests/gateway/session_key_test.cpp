/*
 * Runs a table of requests through request_session_key and compares each returned key with the
 * expected one, or with no key. A row pairs headers and a JSON body with the kind of client, so
 * the table fixes both the order in which sources are asked and which of them count for one kind
 * of client only. The body is parsed first, because the function takes a JSON value, not text.
 */
#include "gateway/session_key.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json.hpp"

namespace qv::gateway {
namespace {

struct SessionKeyCase {
  const char* name;
  HeaderList headers;
  const char* body;
  // True is a Responses client, false a Messages client.
  bool responses_client;
  std::optional<std::string> expected;
};

TEST(RequestSessionKey, FirstSourceThatHoldsAValueWins) {
  // The expected key keeps the mixed case. The near-miss row changes just the last character to g,
  // which is no hex digit.
  const char* uuid = "0a1B2c3D-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
  const SessionKeyCase cases[] = {
      {"turn metadata thread first", {{"x-codex-turn-metadata", R"({"session_id":"s","thread_id":" t1 "})"},
                                      {"session_id", "plain"}}, "{}", true, "t1"},
      {"turn metadata session when thread blank", {{"x-codex-turn-metadata", R"({"thread_id":"  ","session_id":"s2"})"}},
       "{}", true, "s2"},
      {"turn metadata not JSON falls through", {{"x-codex-turn-metadata", "nope"}, {"x-session-id", "h"}}, "{}", true,
       "h"},
      {"turn metadata ignored for Messages", {{"x-codex-turn-metadata", R"({"thread_id":"t"})"}}, "{}", false,
       std::nullopt},
      {"claude header for Messages", {{"x-claude-code-session-id", "c1"}, {"session_id", "p"}}, "{}", false, "c1"},
      {"claude header ignored for Responses", {{"x-claude-code-session-id", "c1"}}, "{}", true, std::nullopt},
      {"plain headers in order", {{"x-gemini-session-id", "g"}, {"thread-id", "th"}}, "{}", true, "th"},
      {"non-visible header value skipped", {{"session_id", "a b"}, {"x-opencode-session", "o"}}, "{}", true, "o"},
      {"client metadata thread", {}, R"({"client_metadata":{"thread_id":"ct","session_id":"cs"}})", true, "ct"},
      {"client metadata ignored for Messages", {}, R"({"client_metadata":{"thread_id":"ct"}})", false, std::nullopt},
      {"metadata session", {}, R"({"metadata":{"session_id":" ms "}})", false, "ms"},
      {"uuid cache key", {}, R"({"prompt_cache_key":"0a1B2c3D-4e5f-6a7b-8c9d-0e1f2a3b4c5d"})", true, uuid},
      {"cache key not a uuid", {}, R"({"prompt_cache_key":"0a1B2c3D-4e5f-6a7b-8c9d-0e1f2a3b4c5g"})", true,
       std::nullopt},
      {"user id JSON for Messages", {}, R"({"metadata":{"user_id":"{\"session_id\":\"u1\"}"}})", false, "u1"},
      {"user id plain text is no key", {}, R"({"metadata":{"user_id":"someone"}})", false, std::nullopt},
      {"body not JSON", {}, "null", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto body = core::parse_json(c.body);
    // The next line dereferences the body, so a failed parse must stop here. The literal null is
    // valid JSON and reaches the function as a null value.
    ASSERT_TRUE(body.has_value()) << c.name;
    EXPECT_EQ(request_session_key(c.headers, *body, c.responses_client), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qv::gateway
