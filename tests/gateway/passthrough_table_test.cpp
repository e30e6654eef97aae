/*
 * Tests how the gateway finds the service a client would have used without it, and how it plans a
 * request to that service. The table tests write small settings files into a temporary directory,
 * collect the table again and read one key from it. A table value is either an object that
 * original_upstream_from_json can read or a string that holds the reason for refusal. The planning
 * tests skip the files: they put one such object into a context, and each call to plan reads the
 * context as it stands at that moment.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "gateway/original_upstream.hpp"
#include "gateway/passthrough.hpp"
#include "gateway/passthrough_messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next collection sees the full text. Opening it this way also truncates, so writing the same path
// again replaces the old content.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Both lookups rebuild the table from disk on each call, so a test can rewrite a file and ask
// again without resetting anything.
class OriginalTable : public ::testing::Test {
 protected:
  OriginalUpstreamSources sources() const {
    OriginalUpstreamSources out;
    out.data_folder = dir.path();
    out.codex_home = dir.path() / "codex";
    out.claude_home = dir.path() / "claude";
    // The lookup is a function supplied here, so the tests don't depend on the variables of the
    // machine that runs them. MY_KEY is the one name with a value.
    out.environment = [](std::string_view name) -> std::optional<std::string> {
      if (name == "MY_KEY") return std::string("env-key");
      return std::nullopt;
    };
    return out;
  }
  // A missing key and a value that can't be read as an upstream both come back as nullopt.
  std::optional<OriginalUpstream> entry(std::string_view key) {
    table = collect_original_upstreams(sources());
    const json::value* found = table.if_contains(key);
    return found ? original_upstream_from_json(*found) : std::nullopt;
  }
  // Gives the refusal text, or "<entry>" when the key is missing or holds something other than a
  // string. A comparison with a message therefore fails in those cases too.
  std::string refusal(std::string_view key) {
    table = collect_original_upstreams(sources());
    const json::value* found = table.if_contains(key);
    return found && found->is_string() ? std::string(found->as_string()) : std::string("<entry>");
  }
  qv::test::TempDir dir;
  json::object table;
};

TEST_F(OriginalTable, CodexEntriesFollowTheConfigurationAndAuth) {
  // With no files at all the keys are still present, each with a refusal string as its value.
  EXPECT_EQ(refusal("codex"), msg::kOriginalUpstreamUnknown);
  EXPECT_EQ(refusal("@account"), msg::kOriginalUpstreamUnknown);
  EXPECT_EQ(refusal("claude"), msg::kOriginalUpstreamUnknown);

  write_text(dir.path() / "codex" / "auth.json", R"({"tokens":{"access_token":"acc"}})");
  auto codex = entry("codex");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->base, "https://chatgpt.com/backend-api/codex");
  EXPECT_EQ(codex->credential, "acc");
  EXPECT_TRUE(codex->strip_codex_backend);
  EXPECT_FALSE(codex->strip_v1);
  // The same access token serves this key, but the base stops one path segment earlier, at
  // /backend-api.
  auto account = entry("@account");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->base, "https://chatgpt.com/backend-api");
  EXPECT_TRUE(account->strip_backend_api);

  // The login tokens are replaced by an API key and the base comes from the configuration. Its
  // trailing slashes are trimmed, so "/v1///" ends as "/v1", and @account goes back to a refusal.
  write_text(dir.path() / "codex" / "auth.json", R"({"OPENAI_API_KEY":"sk"})");
  write_text(dir.path() / "codex" / "config.toml", "openai_base_url = \"http://127.0.0.1:5/v1///\"\n");
  codex = entry("codex");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->base, "http://127.0.0.1:5/v1");
  EXPECT_EQ(codex->credential, "sk");
  EXPECT_TRUE(codex->strip_v1);
  EXPECT_TRUE(codex->client_configured);
  EXPECT_EQ(refusal("@account"), msg::kOriginalUpstreamUnknown);

  // A named provider brings its own base, and env_key is resolved through the environment
  // function. auth.json still holds "sk", so this also shows that the provider's key wins over it.
  write_text(dir.path() / "codex" / "config.toml",
             "model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"https://mine.example/api\"\n"
             "env_key = \"MY_KEY\"\n");
  codex = entry("codex");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->base, "https://mine.example/api");
  EXPECT_EQ(codex->credential, "env-key");

  // A provider that is named but has no section is refused; there is no fall back to the default
  // service.
  write_text(dir.path() / "codex" / "config.toml", "model_provider = \"mine\"\n");
  EXPECT_EQ(refusal("codex"), msg::kOriginalUpstreamUnknown);

  write_text(dir.path() / "codex" / "auth.json", "{not json");
  write_text(dir.path() / "codex" / "config.toml", "");
  EXPECT_NE(refusal("codex"), msg::kOriginalUpstreamUnknown);  // the parser's own text
  // Needed beside the check above, because "<entry>" also differs from the standard message and
  // would satisfy it.
  EXPECT_NE(refusal("codex"), "<entry>");
}

TEST_F(OriginalTable, CandidatesAreValidated) {
  struct Case {
    const char* base;
    const char* credential;
    bool accepted;
  };
  // An empty credential and plain http are accepted. Another scheme, user information, a query, a
  // fragment or a missing host is refused, and so is the credential "x-local-subscription" on a
  // base that is otherwise valid.
  for (const Case& c : {Case{"https://a.example/v1/", "k", true}, Case{"http://a.example", "", true},
                        Case{"ftp://a.example", "k", false}, Case{"https://u:p@a.example", "k", false},
                        Case{"https://a.example/?q=1", "k", false}, Case{"https://a.example/#f", "k", false},
                        Case{"/relative", "k", false}, Case{"https://a.example", "x-local-subscription", false}}) {
    SCOPED_TRACE(c.base);
    auto made = make_original_upstream(c.base, c.credential, false, true);
    EXPECT_EQ(made.has_value(), c.accepted);
    if (!made) {
      EXPECT_EQ(made.error(), msg::kOriginalUpstreamUnknown);
    }
  }
}

TEST_F(OriginalTable, ClaudeAndRouteEntries) {
  write_text(dir.path() / "claude" / "settings.json", R"({"env":{"ANTHROPIC_API_KEY":"ak"}})");
  auto claude = entry("claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->base, "https://api.anthropic.com");
  EXPECT_EQ(claude->credential, "ak");
  EXPECT_TRUE(claude->use_api_key_header);

  // With both credentials set the token wins over the key, and the API key header is switched off
  // with it.
  write_text(dir.path() / "claude" / "settings.json",
             R"({"env":{"ANTHROPIC_API_KEY":"ak","ANTHROPIC_AUTH_TOKEN":"tok","ANTHROPIC_BASE_URL":"https://c.example/"}})");
  claude = entry("claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->base, "https://c.example");
  EXPECT_EQ(claude->credential, "tok");
  EXPECT_FALSE(claude->use_api_key_header);

  // The settings are emptied first, so that the credentials file is the one source left for a
  // token.
  write_text(dir.path() / "claude" / "settings.json", "{}");
  write_text(dir.path() / "claude" / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"oauth"}})");
  claude = entry("claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->credential, "oauth");
  EXPECT_FALSE(claude->use_api_key_header);

  // A route's base URL may name the full endpoint: ".../v1/messages" is cut back to ".../v1". The
  // second route has only a subscription account, with no base or token, and gets the refusal
  // string.
  GatewayConnection messages;
  messages.fields["baseUrl"] = "https://r.example/v1/messages";
  messages.fields["bearerToken"] = "rk";
  messages.fields["adapter"] = "anthropic-messages";
  GatewayConnection subscription;
  subscription.fields["subscriptionAccountId"] = "acct";
  json::object routes_table;
  original_upstreams_for_routes(routes_table, {{"one", messages}, {"two", subscription}});
  auto one = original_upstream_from_json(routes_table["one"]);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->base, "https://r.example/v1");
  EXPECT_TRUE(one->use_api_key_header);
  EXPECT_TRUE(one->strip_v1);
  EXPECT_FALSE(one->client_configured);
  EXPECT_EQ(routes_table["two"], json::value(msg::kOriginalUpstreamUnknown));

  // Filling the table again keeps an entry that is already there, so route "one" still has its
  // first base after the connection changed.
  messages.fields["baseUrl"] = "https://changed.example";
  original_upstreams_for_routes(routes_table, {{"one", messages}});
  EXPECT_EQ(original_upstream_from_json(routes_table["one"])->base, "https://r.example/v1");
}

// The credential decision of the pass-through, on a hand-built context.
class ForwardPlanning : public ::testing::Test {
 protected:
  // The connection and the original upstream share host and token, which makes them the same
  // service. "sk-other" is also a token of the gateway's connections, so a client that sends it is
  // using a credential foreign to this service.
  ForwardPlanning() {
    GatewayConnection codex;
    codex.fields["baseUrl"] = "https://orig.example/v1/responses";
    codex.fields["bearerToken"] = "sk-orig";
    context.codex_connection = codex;
    context.connection_bearer_tokens = {"sk-other", "sk-orig"};
    context.port = 45000;
    OriginalUpstream upstream = *make_original_upstream("https://orig.example/v1", "sk-orig", false, true);
    upstream.strip_v1 = true;
    context.original_upstreams["codex"] = original_upstream_to_json(upstream);
  }
  std::expected<ForwardPlan, ForwardRefusal> plan(std::string target, HeaderList headers = {}) {
    GatewayRequest request;
    request.method = "GET";
    request.target = std::move(target);
    request.headers = std::move(headers);
    return plan_forwarding(request, context);
  }
  GatewayContext context;
};

TEST_F(ForwardPlanning, SameServiceKeepsItsHeadersUnlessTheyAreForeign) {
  HeaderList own;
  own.add("authorization", "Bearer sk-user");
  // "sk-user" is not among the connection tokens, so it passes through unchanged. The leading /v1
  // is stripped before joining, or the target would contain /v1/v1/files.
  auto kept = plan("/v1/files", own);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->same_service);
  EXPECT_EQ(kept->target, "https://orig.example/v1/files");
  EXPECT_EQ(header_text(kept->headers, "authorization"), "Bearer sk-user");

  // One foreign header is enough to drop the client's cookie as well; the original credential then
  // goes out as a bearer token.
  HeaderList foreign;
  foreign.add("x-api-key", "sk-other");
  foreign.add("cookie", "c=1");
  auto replaced = plan("/v1/files", foreign);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(header_text(replaced->headers, "authorization"), "Bearer sk-orig");
  EXPECT_FALSE(replaced->headers.contains("x-api-key"));
  EXPECT_FALSE(replaced->headers.contains("cookie"));

  // A different token on the connection ends the same-service match although the URL is unchanged.
  // The user's own header is then replaced too, and a key in the query is accepted only if it is
  // the original one.
  context.codex_connection->fields["bearerToken"] = "sk-elsewhere";
  auto not_same = plan("/v1/files", own);
  ASSERT_TRUE(not_same);
  EXPECT_FALSE(not_same->same_service);
  EXPECT_EQ(header_text(not_same->headers, "authorization"), "Bearer sk-orig");
  EXPECT_EQ(plan("/v1/files?api_key=sk-user").error().status, 401u);
  EXPECT_TRUE(plan("/v1/files?api_key=sk-orig"));
}

TEST_F(ForwardPlanning, WithoutOriginalCredentialForeignHeadersAreRefused) {
  OriginalUpstream bare = *make_original_upstream("https://other.example/v1", "", false, true);
  context.original_upstreams["codex"] = original_upstream_to_json(bare);
  // A bare "/v1" maps onto the base itself, with no doubled segment and no trailing slash.
  auto plain = plan("/v1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->target, "https://other.example/v1");
  HeaderList with_key;
  with_key.add("authorization", "Bearer sk-orig");
  // The upstream has no credential to put in place of the foreign one, so the request is refused
  // with 401 instead of being sent without it.
  auto refused = plan("/v1/files", with_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401u);
  EXPECT_EQ(refused.error().message, msg::kForwardForeignCredential);

  // The table still has its codex entry here; without a codex connection the plan ends in 404
  // anyway.
  context.codex_connection.reset();
  EXPECT_EQ(plan("/v1/files").error().status, 404u);
}

TEST_F(ForwardPlanning, PathsAreRewrittenForTheServiceKind) {
  OriginalUpstream codex_backend = *make_original_upstream("https://chat.example/backend-api/codex", "t", false, true);
  codex_backend.strip_codex_backend = true;
  context.original_upstreams["codex"] = original_upstream_to_json(codex_backend);
  // The prefix is removed and comes back with the base, and the query stays attached.
  EXPECT_EQ(plan("/backend-api/codex/responses?a=b")->target, "https://chat.example/backend-api/codex/responses?a=b");
  // Prefixes match whole path segments, so "/codexfoo" is not taken for "/codex" and is appended
  // in full.
  EXPECT_EQ(plan("/codexfoo/x")->target, "https://chat.example/backend-api/codex/codexfoo/x");
  EXPECT_EQ(plan("/backend-api/wham/usage").error().message, msg::kOriginalUpstreamUnknown);  // no @account entry
}

}  // namespace
}  // namespace qv::gateway
