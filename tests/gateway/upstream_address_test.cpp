/*
 * Checks how a gateway turns a connection's settings and a client request into an upstream
 * protocol and an upstream URL. The protocol tests go through the settings, a cache file in a
 * temporary folder and two lookup functions, which the tests replace with small fakes. The address
 * tests then feed in a base URL, client path, query and flags and compare the finished URL text.
 * The last tests cover refusals: a client path that would climb out of its endpoint, and a target
 * that is the gateway's own listening port. Most cases sit in tables, and a failing row prints its
 * input or expected text.
 */
#include "gateway/upstream_address.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "gateway/upstream_messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::gateway {
namespace {

using protocol::Protocol;

namespace json = boost::json;

// The settings text must be a JSON object, because as_object() throws on any other kind of value.
// The two flags are stored beside the settings rather than read from them.
UpstreamConnection connection_of(std::string_view settings_json, bool official = false, bool oauth = false) {
  return UpstreamConnection{json::parse(settings_json).as_object(), official, oauth};
}

// Trailing slashes go first, so "/v1/responses/" still loses its endpoint name. A single suffix is
// then cut, which is why "/responses/responses" keeps its first part, and "/responses/compact"
// counts as one suffix rather than two.
TEST(StripEndpointSuffix, CutsTrailingSlashesAndOneSuffix) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"https://a.example/v1/", "https://a.example/v1"},
      {"https://a.example/v1///", "https://a.example/v1"},
      {"https://a.example/v1/chat/completions", "https://a.example/v1"},
      {"https://a.example/v1/responses/compact", "https://a.example/v1"},
      {"https://a.example/v1/responses/", "https://a.example/v1"},
      {"https://a.example/v1/messages", "https://a.example/v1"},
      {"https://a.example/responses/responses", "https://a.example/responses"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_endpoint_suffix(c.in), c.out) << c.in;
}

// googletest builds a new fixture for each test, so a cache file written in one test cannot
// influence another.
class ResolveProtocol : public ::testing::Test {
 protected:
  test::TempDir data;
  // The first lookup is null, so an answer comes from the cache file, from this table or from a
  // fallback. The table knows just "m1" and spells the protocol "openai-responses", while the
  // resolver answers "responses".
  ProtocolCatalog builtin_lists_model{
      nullptr, [](std::string_view model) -> std::optional<std::vector<std::string>> {
        if (model == "m1") return std::vector<std::string>{"openai-responses", "anthropic-messages"};
        return std::nullopt;
      }};

  // The file name is derived from the connection's id, so content must be written with the same
  // connection that is resolved afterwards, or the resolver will look for another file.
  void write_cache(const UpstreamConnection& connection, std::string_view content) {
    test::write_text(data / subscription_model_cache_name(connection.id()), content);
  }
};

// The catalog here answers "responses" for every model, the client prefers "responses" too, and
// the account is a Copilot one. The declared adapter must still decide, so a changed order of
// checks would show up here.
TEST_F(ResolveProtocol, DeclaredAdapterWinsOverEveryCache) {
  auto connection = connection_of(R"({"id":"c","adapter":"chat-completions","subscriptionAccountId":"copilot-1"})");
  ProtocolCatalog catalog{[](auto&&...) { return std::optional<std::string>("responses"); }, nullptr};
  EXPECT_EQ(resolve_upstream_protocol(data.path(), connection, "m1", "responses", catalog), "chat-completions");
}

// With adapter "auto" the catalog is asked first, then codexApiFormat, then "responses" is the
// default. The client's preference has no say on this path: "plain" yields "responses" although
// "anthropic-messages" is passed.
TEST_F(ResolveProtocol, ApiKeyConnectionAsksCatalogThenFallsBackToItsFormat) {
  auto connection = connection_of(R"({"id":"c","adapter":"auto","codexApiFormat":"anthropic-messages"})");
  ProtocolCatalog catalog{[](const fs::path&, const UpstreamConnection&, std::string_view model,
                             std::string_view) -> std::optional<std::string> {
                            if (model == "known") return "chat-completions";
                            return std::nullopt;
                          },
                          nullptr};
  EXPECT_EQ(resolve_upstream_protocol(data.path(), connection, "known", "responses", catalog), "chat-completions");
  EXPECT_EQ(resolve_upstream_protocol(data.path(), connection, "other", "responses", catalog), "anthropic-messages");
  auto plain = connection_of(R"({"id":"c","adapter":"auto"})");
  EXPECT_EQ(resolve_upstream_protocol(data.path(), plain, "other", "anthropic-messages"), "responses");
  // Leaving the adapter out works like "auto": codexApiFormat is consulted instead of the request
  // failing.
  auto undeclared = connection_of(R"({"id":"c","codexApiFormat":"chat-completions"})");
  EXPECT_EQ(resolve_upstream_protocol(data.path(), undeclared, "other", "responses"), "chat-completions");
}

TEST_F(ResolveProtocol, SubscriptionCacheEntryIsUsedOnlyForTheSameBaseAndAdapter) {
  auto connection = connection_of(
      R"({"id":"sub","adapter":"auto","baseUrl":"https://up.example/v1","subscriptionAccountId":"acct-1"})");
  // Two entries share the id "m2". The first is not declared and has to be passed over; taking it
  // would give "anthropic-messages" instead of "chat-completions".
  write_cache(connection, R"({"baseUrl":"https://up.example/v1","adapter":"auto","entries":[
      {"id":"m2","protocolsDeclared":false,"protocols":["anthropic-messages"]},
      {"id":"m2","protocolsDeclared":true,"protocols":["chat-completions"]}]})");
  EXPECT_EQ(resolve_upstream_protocol(data.path(), connection, "m2", "responses", builtin_lists_model),
            "chat-completions");

  // Written for another base: ignored as a whole, the built-in table decides.
  write_cache(connection, R"({"baseUrl":"https://elsewhere.example","adapter":"auto","entries":[
      {"id":"m1","protocolsDeclared":true,"protocols":["chat-completions"]}]})");
  // Using the entry for the other base would give "chat-completions". The table lists
  // "openai-responses" for m1, which meets the client's preference and becomes "responses".
  EXPECT_EQ(resolve_upstream_protocol(data.path(), connection, "m1", "responses", builtin_lists_model), "responses");

  // A cache file that does not parse counts as no cache and raises no error. The table does not
  // know "zz" either, so the client's preferred protocol is the last resort.
  write_cache(connection, "not json");
  EXPECT_EQ(resolve_upstream_protocol(data.path(), connection, "zz", "anthropic-messages", builtin_lists_model),
            "anthropic-messages");
}

// No cache file is written here, so the table's two protocols for m1 are the candidates and the
// preference argument alone changes the result between the two calls.
TEST_F(ResolveProtocol, PreferenceDecidesBetweenListedProtocols) {
  auto connection =
      connection_of(R"({"id":"sub","adapter":"auto","baseUrl":"https://b","subscriptionAccountId":"acct-1"})");
  EXPECT_EQ(resolve_upstream_protocol(data.path(), connection, "m1", "anthropic-messages", builtin_lists_model),
            "anthropic-messages");
  EXPECT_EQ(resolve_upstream_protocol(data.path(), connection, "m1", "responses", builtin_lists_model), "responses");
}

// The account id starts with "copilot-". Both the table and the client's preference point to
// "responses" here, so the chat result proves that this case is settled before the table is
// consulted.
TEST_F(ResolveProtocol, CopilotWithoutDeclaredEntryUsesChatEvenWhenTableListsModel) {
  auto connection =
      connection_of(R"({"id":"cp","adapter":"auto","baseUrl":"https://b","subscriptionAccountId":"copilot-9"})");
  EXPECT_EQ(resolve_upstream_protocol(data.path(), connection, "m1", "responses", builtin_lists_model),
            "chat-completions");
}

// The preferred protocol wins wherever it stands in the list. Without it, "anthropic-messages" is
// taken before "chat-completions", even when chat is listed first.
TEST(PickUpstreamProtocol, FollowsItsOrder) {
  using L = std::vector<std::string>;
  EXPECT_EQ(pick_upstream_protocol(L{"chat-completions", "openai-responses"}, "responses"), "responses");
  EXPECT_EQ(pick_upstream_protocol(L{"chat-completions", "anthropic-messages"}, "responses"), "anthropic-messages");
  EXPECT_EQ(pick_upstream_protocol(L{"chat-completions"}, "anthropic-messages"), "chat-completions");
  // List entries use the catalog spelling "openai-responses". The short name "responses" is not
  // recognised there, so nothing can be picked and the caller must handle an empty result.
  EXPECT_EQ(pick_upstream_protocol(L{"responses"}, "responses"), std::nullopt);
}

TEST(UpstreamAddress, FollowsTheAddressTable) {
  struct Case {
    std::string_view base;
    bool oauth;
    std::string_view path, query;
    UpstreamAddressFlags flags;
    std::string_view protocol, expected;
  } cases[] = {
      {"https://chatgpt.example/backend-api", true, "/backend-api/wham/usage", "", {.usage_request = true},
       "responses", "https://chatgpt.example/backend-api/wham/usage"},
      {"https://c.example/backend-api/", true, "/v1/models", "client_version=1", {.model_list = true}, "responses",
       "https://c.example/backend-api/codex/models?client_version=1"},
      {"https://c.example/x", true, "/v1/responses/compact", "", {}, "responses",
       "https://c.example/x/codex/responses/compact"},
      {"https://c.example/x", true, "/v1/responses", "", {}, "chat-completions", "https://c.example/x/codex/responses"},
      {"https://a.example/v1", false, "/v1/models", "", {.model_list = true}, "anthropic-messages",
       "https://a.example/v1/models"},
      {"https://a.example/v1", false, "/v1/responses/compact", "", {}, "responses",
       "https://a.example/v1/responses/compact"},
      {"https://a.example/v1", false, "/v1/responses/compact", "", {.local_compaction = true}, "chat-completions",
       "https://a.example/v1/chat/completions"},
      {"https://a.example/v1/", false, "/v1/messages", "", {}, "anthropic-messages", "https://a.example/v1/messages"},
      {"https://a.example/api", false, "/v1/messages", "", {}, "anthropic-messages",
       "https://a.example/api/v1/messages"},
      {"https://a.example/v1beta", false, "/v1/messages", "", {}, "anthropic-messages",
       "https://a.example/v1beta/v1/messages"},
      {"https://a.example/v1/responses", false, "/v1/responses", "", {}, "chat-completions",
       "https://a.example/v1/chat/completions"},
      {"https://a.example/v1", false, "/v1/responses", "", {}, "responses", "https://a.example/v1/responses"},
  };
  for (const auto& c : cases) {
    auto connection = connection_of(R"({"id":"c"})", false, c.oauth);
    connection.settings["baseUrl"] = c.base;
    // The protocol lookup is dereferenced unchecked, so a new row must use a protocol name that
    // protocol_from_name knows.
    auto address = upstream_address(connection, c.path, c.query, c.flags, *protocol::protocol_from_name(c.protocol));
    // ASSERT rather than EXPECT, because the next line dereferences the address.
    ASSERT_TRUE(address) << c.expected;
    EXPECT_EQ(*address, c.expected);
  }
}

// Pairs are matched on the whole name, with or without a value: "betaX=1&beta" keeps betaX and
// drops the bare "beta". When nothing is left, the result has no "?" at all. The pair survives
// toward the Anthropic protocol or when the second argument is false.
TEST(UpstreamAddress, ClaudeRouteDropsBetaPairsOnlyTowardOtherProtocols) {
  EXPECT_EQ(upstream_query_suffix("beta=true&x=1", true, Protocol::responses), "?x=1");
  EXPECT_EQ(upstream_query_suffix("beta=true", true, Protocol::responses), "");
  EXPECT_EQ(upstream_query_suffix("betaX=1&beta", true, Protocol::chat_completions), "?betaX=1");
  EXPECT_EQ(upstream_query_suffix("beta=true&x=1", true, Protocol::anthropic_messages), "?beta=true&x=1");
  EXPECT_EQ(upstream_query_suffix("beta=true", false, Protocol::responses), "?beta=true");
  EXPECT_EQ(upstream_query_suffix("", true, Protocol::responses), "");
}

// Dot segments are refused in plain, encoded and half-encoded form, and so are encoded slashes and
// any backslash, since a server may decode these into path separators. Dots inside a name, as in
// "file.json", and the three-dot segment "..." are ordinary text and must pass.
TEST(UpstreamAddress, AppendedClientPathCannotLeaveItsEndpoint) {
  struct Case {
    std::string_view path;
    bool accepted;
  } cases[] = {
      {"/backend-api/wham/usage", true},
      {"/backend-api/wham/tasks/list", true},
      {"/backend-api/wham/..", false},
      {"/backend-api/wham/../../codex/responses", false},
      {"/backend-api/wham/./usage", false},
      {"/backend-api/wham/%2e%2E/x", false},
      {"/backend-api/wham/.%2e/x", false},
      {"/backend-api/wham/%2E/x", false},
      {"/backend-api/wham/a%2fb", false},
      {"/backend-api/wham/a%2Fb", false},
      {"/backend-api/wham/a%5cb", false},
      {"/backend-api/wham/a%5Cb", false},
      {"/backend-api/wham/a\\..\\b", false},
      {"/backend-api/wham/file.json", true},
      {"/backend-api/wham/...", true},
  };
  auto connection = connection_of(R"({"id":"c","baseUrl":"https://c.example/backend-api"})", true, true);
  for (const auto& c : cases) {
    auto address = upstream_address(connection, c.path, "", {.usage_request = true}, Protocol::responses);
    EXPECT_EQ(address.has_value(), c.accepted) << c.path;
    // error() is read just when there is no address; a row wrongly accepted has already been
    // reported by the check above.
    if (!c.accepted && !address) {
      EXPECT_EQ(address.error(), msg::kUnsafeUpstreamPath);
    }
  }
}

// https becomes wss and http becomes ws, with the port kept. A base that already ends in
// "/v1/responses" does not get the endpoint twice, and a base that is no URL gives an empty
// result.
TEST(WebsocketAddress, SwitchesSchemeAndAddsCodexForOauth) {
  auto oauth = connection_of(R"({"id":"c","baseUrl":"https://c.example/backend-api/"})", true, true);
  EXPECT_EQ(websocket_upstream_address(oauth, "beta=1"), "wss://c.example/backend-api/codex/responses?beta=1");
  auto plain = connection_of(R"({"id":"c","baseUrl":"http://127.0.0.1:9/v1/responses"})");
  EXPECT_EQ(websocket_upstream_address(plain, ""), "ws://127.0.0.1:9/v1/responses");
  auto broken = connection_of(R"({"id":"c","baseUrl":"not a url"})");
  EXPECT_EQ(websocket_upstream_address(broken, ""), std::nullopt);
}

TEST(PointsAtGateway, RecognisesEverySpellingOfThisHostAtTheBoundPort) {
  struct Case {
    std::string_view url;
    bool loops;
  } cases[] = {
      {"http://127.0.0.1:45233/v1", true},
      {"http://127.8.9.10:45233", true},
      {"http://localhost:45233/v1", true},
      {"http://LOCALHOST.:45233/v1", true},
      {"http://api.localhost:45233", true},
      {"http://[::1]:45233/v1", true},
      {"http://[0:0:0:0:0:0:0:1]:45233/v1", true},
      {"http://[0000::0001]:45233", true},
      {"http://[::ffff:127.0.0.1]:45233", true},
      {"http://[::]:45233", true},
      {"http://0.0.0.0:45233", true},
      {"http://127.1:45233", true},
      {"http://2130706433:45233", true},
      {"http://0x7f.0.0.1:45233", true},
      {"http://0177.0.0.1:45233", true},
      {"http://user:pw@127.0.0.1:45233/x", true},
      {"http://%6c%6fcalhost:45233", true},
      {"http://127.0.0.1:045233/v1", true},
      {"ws://localhost:45233/v1/responses", true},
      {"http://127.0.0.1:45234/v1", false},
      {"http://127.0.0.1/v1", false},
      {"http://10.0.0.1:45233", false},
      {"http://localhost.example:45233", false},
      {"https://api.example:45233", false},
      {"http://[::2]:45233", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(points_at_gateway(c.url, 45233), c.loops) << c.url;
  EXPECT_TRUE(points_at_gateway("http://localhost/v1", 80));
  EXPECT_TRUE(points_at_gateway("https://127.0.0.1/v1", 443));
  auto refused = check_upstream_target("http://localhost:45233/v1/responses", 45233);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kUpstreamPointsAtGateway);
  // Loopback by itself is allowed. Another local server on port 9000 is a valid upstream; the
  // refusal needs both this host and the bound port.
  EXPECT_TRUE(check_upstream_target("http://127.0.0.1:9000/v1/responses", 45233));
}

}  // namespace
}  // namespace qv::gateway
