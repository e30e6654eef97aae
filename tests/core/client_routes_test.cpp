/*
 * Checks how stored settings become client routes and what happens to those references when
 * connections are validated, forgotten or listed. Most tests load a settings document into the
 * fixture's core and then call the functions on it, so the JSON passes through the real
 * deserialiser first. The id helpers are tested without any settings, and the last test adds
 * account answers that decide which connections remain listed.
 */
#include "core/client_routes.hpp"
#include "core/connection_view.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/vorna.hpp"

namespace qv::core {
namespace {

namespace json = boost::json;

// Unreadable text is recorded as a failure and becomes a null value, so the caller carries on with
// that.
json::value parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::value();
}

class ClientRoutes : public ::testing::Test {
 protected:
  // Replaces the settings as a whole, so nothing from an earlier load survives. A failed assertion
  // leaves only this function: the test goes on with the settings it had before.
  void load(std::string_view document) {
    auto settings = deserialize_settings(parse(document));
    ASSERT_TRUE(settings) << settings.error();
    core.settings = std::move(*settings);
  }
  std::vector<std::string> route_ids() {
    std::vector<std::string> ids;
    for (const auto& [id, connection] : client_routes(core)) ids.push_back(id);
    return ids;
  }
  Vorna core;
};

// A route table of the wrong JSON type must not make the settings unloadable. They load, and the
// table simply yields nothing.
TEST_F(ClientRoutes, MalformedRouteTablesGiveNoRoutes) {
  for (const char* routes : {"null", "[]", "\"x\"", "7"}) {
    load(std::string(R"({"connections": [{"id": "a"}], "clientRoutes": )") + routes + "}");
    EXPECT_TRUE(client_routes(core).empty()) << routes;
  }
}

// A route is dropped for a reserved id, an id of 65 characters (64 is the limit), enabled set to
// false, or a provider that matches no connection.
TEST_F(ClientRoutes, OnlyValidEnabledRoutesWithAnExistingConnectionCount) {
  const std::string long_id(65, 'x');
  load(R"({
    "connections": [{"id": "a", "codexModel": "own"}, {"id": "a", "codexModel": "second"}, {"id": ""}],
    "clientRoutes": {
      "codex": {"providerId": "a"}, "claude": {"providerId": "a"}, "codex-cli": {"providerId": "a"},
      "claude-cli": {"providerId": "a"}, ")" +
       long_id + R"(": {"providerId": "a"},
      "off": {"providerId": "a", "enabled": false},
      "text-off": {"providerId": "a", "enabled": "no", "model": "m1"},
      "missing": {"providerId": "zzz"},
      "blank": {"model": "m2"},
      "opencode": {"providerId": "a"}
    }
  })");
  auto routes = client_routes(core);
  // Three routes remain. The text "no" is not the boolean false, so text-off stays enabled, and
  // blank names no provider and so matches the connection whose id is empty.
  EXPECT_EQ(route_ids(), (std::vector<std::string>{"blank", "opencode", "text-off"}));
  EXPECT_EQ(routes.at("text-off").codex_model, "m1");
  EXPECT_EQ(routes.at("opencode").codex_model, "");  // not the connection's own model
  EXPECT_EQ(routes.at("blank").id, "");
  EXPECT_EQ(routes.at("blank").codex_model, "m2");
}

// Aliases are mapped before duplicates are removed: codex-cli becomes codex, so the codex after it
// is dropped. The number is skipped, first appearance sets the order, and anything but an array
// gives an empty list.
TEST_F(ClientRoutes, ModelClientsAreNormalisedAndListedOnce) {
  load(R"({"modelClients": ["codex-cli", "codex", 7, "opencode", "opencode", "claude-code"]})");
  EXPECT_EQ(model_clients(core.settings.kept), (std::vector<std::string>{"codex", "opencode", "claude"}));
  load(R"({"modelClients": {"a": 1}})");
  EXPECT_TRUE(model_clients(core.settings.kept).empty());
}

// The connection is checked before the model, so an unknown provider with a null model reports the
// missing connection. Length is checked before trimming: 295 + 10 + 295 = 600 characters are
// refused although only 10 would remain. Leaving the model out is allowed, while an explicit null
// is not.
TEST_F(ClientRoutes, ValidateProviderArguments) {
  load(R"({"connections": [{"id": "a"}]})");
  struct Case {
    std::string args;
    // Empty means that the arguments must be accepted.
    std::string error;
    std::optional<std::string> model;
  } cases[] = {
      {R"({"providerId": "b", "model": null})", msg::kConnectionMissing, {}},
      {R"({"providerId": "a", "model": ")" + std::string(513, 'm') + R"("})", msg::kInvalidModelName, {}},
      {R"({"providerId": "a", "model": " "})", msg::kInvalidModelName, {}},
      {R"({"providerId": "a", "model": null})", msg::kInvalidModelName, {}},
      {R"({"providerId": "a", "model": ")" + std::string(295, ' ') + "abcdefghij" + std::string(295, ' ') + R"("})",
       msg::kInvalidModelName,
       {}},
      {R"({"providerId": "a", "model": "  gpt-5  "})", "", "gpt-5"},
      {R"({"providerId": "a", "model": ")" + std::string(512, 'm') + R"("})", "", std::string(512, 'm')},
      {R"({"providerId": "a"})", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_validate_provider_args(core, parse(c.args));
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed) << c.args;
      EXPECT_EQ(parsed.error(), c.error) << c.args;
    } else {
      ASSERT_TRUE(parsed) << c.args;
      EXPECT_EQ(parsed->model, c.model);
      EXPECT_EQ(parsed->connection.id, "a");
    }
  }
}

TEST_F(ClientRoutes, ForgettingConnectionsKeepsReferencesThatUsersMustResolve) {
  load(R"({
    "connections": [{"id": "a"}, {"id": "b"}, {"id": "sub", "subscriptionAccountId": "grok-7"}],
    "selected": {"codex": "a", "claude": "sub", "gemini": "a"},
    "clientRoutes": {"opencode": {"providerId": "a", "enabled": false}, "qoder": {"providerId": "b"},
                     "cline": {"providerId": "a"}},
    "serviceSwitching": {"codex": {"enabled": true, "providerIds": ["a", 3, "b", "a"]}, "claude": "x"}
  })");
  // OpenCode is listed although its route is disabled. Claude is listed through sub, whose account
  // is grok-7 and not the grok-1 asked for, so accounts match more widely than by exact id. Qoder
  // uses only b and is absent.
  EXPECT_EQ(clients_using_providers(core, {"a"}, {"grok-1"}),
            (std::vector<std::string>{"ChatGPT / Codex", "Claude", "Cline", "OpenCode", "gemini"}));
  // Both occurrences of a leave providerIds, while the number 3 and the malformed claude entry
  // stay as they were. The selection for codex still names the removed connection.
  forget_providers(core, {"a"});
  ASSERT_EQ(core.settings.connections.size(), 2u);
  EXPECT_EQ(core.settings.connections[0].id, "b");
  EXPECT_EQ(core.settings.kept.at("serviceSwitching"),
            parse(R"({"codex": {"enabled": true, "providerIds": [3, "b"]}, "claude": "x"})"));
  EXPECT_EQ(core.settings.selected.as_object().at("codex"), json::value("a"));
}

// An id may have up to 64 characters; spaces, slashes, non-ASCII letters and the reserved names
// are refused. Lookups fall back instead of failing: an unknown client shows its id, and an
// unrecognised account counts as chatgpt.
TEST(ClientIds, ValidityDisplayNamesAndAccountPlatforms) {
  EXPECT_TRUE(is_valid_client_id("open_code-2"));
  EXPECT_TRUE(is_valid_client_id(std::string(64, 'a')));
  for (const char* bad : {"", "codex", "claude", "codex-cli", "claude-cli", "a b", "é", "a/b"}) {
    EXPECT_FALSE(is_valid_client_id(bad)) << bad;
  }
  EXPECT_EQ(client_display_name("vscode"), "VS Code Copilot");
  EXPECT_EQ(client_display_name("unknown-x"), "unknown-x");
  EXPECT_EQ(account_platform("official-chatgpt-1"), "chatgpt-official");
  EXPECT_EQ(account_platform("claude-subscription-1"), "claude");
  EXPECT_EQ(account_platform("abc"), "chatgpt");
  EXPECT_TRUE(is_automatic_client("grok-build"));
  EXPECT_FALSE(is_automatic_client("qoder"));
}

}  // namespace
}  // namespace qv::core

namespace qv::core {
namespace {

// Connections without an account and those of other platforms stay listed whatever the answers
// say. The rest need backing: oauth-gone has no refresh token and the imported account is not
// among the known ones, so two of six drop out.
TEST_F(ClientRoutes, NativeOfficialStateListsOnlyUsableChatGptAccounts) {
  load(R"({
    "connections": [
      {"id": "key"},
      {"id": "oauth-ok", "subscriptionAccountId": "acct-ok"},
      {"id": "oauth-gone", "subscriptionAccountId": "acct-gone"},
      {"id": "imported", "subscriptionAccountId": "chatgpt-api-import-1"},
      {"id": "official", "subscriptionAccountId": "official-chatgpt-2"},
      {"id": "grok", "subscriptionAccountId": "grok-3"}
    ],
    "selected": {"codex": "key"}
  })");
  AccountAnswers accounts;
  accounts.chatgpt_accounts_with_refresh_token = {"acct-ok"};
  accounts.official_chatgpt_logins = {"official-chatgpt-2"};
  // An empty list means that the imported accounts were read and there are none, which differs
  // from leaving the member unset as the fallback below does.
  accounts.imported_accounts = std::vector<std::string>{};
  auto state = codex_native_official_state(core, accounts);

  std::vector<std::string> ids;
  for (const auto& entry : state.at("connections").as_array()) ids.emplace_back(entry.as_object().at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"key", "oauth-ok", "official", "grok"}));
  // Index 2 is the official connection only because oauth-gone before it was dropped.
  const auto& official = state.at("connections").as_array()[2].as_object();
  EXPECT_EQ(official.at("codexNativeOfficial"), json::value(true));
  EXPECT_EQ(official.at("codexNativeAuth"), json::value(false));
  // For a connection without an account the member is absent, not false.
  EXPECT_FALSE(state.at("connections").as_array()[0].as_object().contains("codexNativeAuth"));
  EXPECT_EQ(state.at("selected"), state.at("active"));
  EXPECT_TRUE(state.at("warning").is_null());

  // Without readable imported accounts, imported connections stay listed.
  auto fallback = codex_native_official_state(core, AccountAnswers{});
  // Default answers hold no refresh tokens, so both oauth connections drop out of the six.
  EXPECT_EQ(fallback.at("connections").as_array().size(), 4u);  // key, imported, official, grok
}

}  // namespace
}  // namespace qv::core
