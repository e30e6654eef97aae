/*
 * Checks how Claude Code's settings are pointed straight at the selected connection, and when a
 * route has to go through the gateway instead. Applying the direct configuration writes the
 * settings file together with a ledger of what was there before. Later calls compare the file with
 * that ledger, then update it, undo it or refuse because of an outside edit. The remaining cases
 * cover the readers around this: which settings file is in use, what route the user has, and
 * whether a Codex provider entry is the application's own. While a gateway runs, its takeover
 * record answers these questions in place of the files.
 */
#include "clients/claude_direct.hpp"

#include <gtest/gtest.h>

#include "clients/client_route_lookup.hpp"
#include "clients/codex_config.hpp"
#include "clients/messages.hpp"
#include "clients/route_records.hpp"
#include "core/command_line.hpp"
#include "core/endpoint_address.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "core/vorna.hpp"
#include "support/stand_in_gateway.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::read_text;
using test::write_text;

// The id is a parameter because the route cases need several connections side by side. Each starts
// as one that Claude can use directly, and a case then changes only what it is about.
core::Provider messages_connection(std::string id) {
  core::Provider provider;
  provider.id = std::move(id);
  provider.display_name = "Fake";
  provider.base_url = "https://models.example/v1/messages";
  provider.bearer_token = "sk-real";
  provider.adapter = "anthropic-messages";
  provider.claude_models = json::object{{"sonnet", "claude-sonnet-4-6"}};
  return provider;
}

json::object env_of(const fs::path& file) {
  auto parsed = core::parse_json(read_text(file));
  EXPECT_TRUE(parsed) << parsed.error();
  // A missing "env", or one that is no object, becomes an empty object, so var() reports its
  // variables as absent. The result is a copy because the parsed document ends with this function.
  const json::object* env = core::as_object(core::member(*parsed, "env"));
  return env ? *env : json::object();
}

// A variable's text, or "<absent>".
std::string var(const json::object& env, std::string_view key) {
  // A value that is present but is not text also reads as "<absent>".
  auto text = core::as_string(env.if_contains(key));
  return text ? std::string(*text) : "<absent>";
}

// Opens a real core on a temporary root and holds its lock for the whole test, with one directly
// usable connection selected for "claude". The client files lie below the same root, so the user's
// own settings are not involved.
class ClaudeDirect : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = core::open_vorna(root_, core::CommandLine({"qel-vask", "--vorna-root", root_.string(), "--rpc"}));
    ASSERT_TRUE(opened) << opened.error();
    core_ = std::move(*opened);
    // Must come before the first use of state(), which dereferences the hold.
    hold_.emplace(core_->lock_blocking());
    state().settings.connections = {messages_connection("p1")};
    state().settings.selected = json::object{{"claude", "p1"}};
  }
  void TearDown() override { hold_.reset(); }

  core::Vorna& state() { return core_->state_while_held(*hold_); }
  fs::path settings() const { return root_ / "claude" / "settings.json"; }
  fs::path ledger() const { return root_ / kClaudeDirectFile; }

  test::TempDir dir_;
  // Built from dir_, so it has to be declared after it. The core and the hold follow, so that they
  // are destroyed before the folder is.
  fs::path root_ = dir_ / "run";
  core::CoreHandle core_;
  std::optional<core::CoreLock::Hold> hold_;
};

TEST(EndpointSuffix, StripsOneKnownEndingAfterTrailingSlashes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://h/v1/chat/completions/", "https://h/v1"},
      {"https://h/v1/responses/compact", "https://h/v1"},
      {"https://h/api/responses/", "https://h/api"},
      {"https://h/api//messages", "https://h/api/"},
      {"https://h/api///", "https://h/api"},
  };
  for (auto [url, expected] : cases) EXPECT_EQ(core::strip_endpoint_suffix(url), expected) << url;
}

TEST(ServiceBaseUrl, DropsTheEndingAndEveryTrailingV1) {
  EXPECT_EQ(service_base_url("https://h/v1/messages"), "https://h");
  EXPECT_EQ(service_base_url("https://h/v1/v1"), "https://h");
  EXPECT_EQ(service_base_url("https://h/api/"), "https://h/api");
}

TEST(PublicAnthropicBase, ComparesHostPortAndPathSegmentsExactly) {
  // An explicit 443 equals the default port of https, and a path is allowed. Comparing only the
  // beginning of the text would accept "api.anthropic.comx" and the longer host names, so the host
  // has to match as a whole.
  const std::pair<std::string_view, bool> cases[] = {
      {"https://api.anthropic.com", true},
      {"https://api.anthropic.com/", true},
      {"https://api.anthropic.com:443/v1", true},
      {"https://api.anthropic.com.evil.example", false},
      {"https://api.anthropic.com.evil.example/", false},
      {"https://api.anthropic.com:8443", false},
      {"http://api.anthropic.com", false},
      {"https://api.anthropic.comx", false},
  };
  for (auto [base, official] : cases) EXPECT_EQ(is_public_anthropic_base(base), official) << base;
}

TEST_F(ClaudeDirect, RouteRequiresGatewayFollowsProtocolsAndSubscriptions) {
  core::Provider mixed = messages_connection("mixed");
  // The adapter "auto" leaves the protocol to the other settings, and the chat format set for
  // Codex here is enough to send Claude through the gateway.
  mixed.adapter = "auto";
  mixed.codex_api_format = "chat-completions";
  core::Provider chat = messages_connection("chat");
  chat.adapter = "chat-completions";
  chat.codex_model = "m";
  core::Provider responses = messages_connection("resp");
  responses.adapter = "responses";
  responses.codex_model = "gpt-x";
  // Copied from the responses connection and then stripped of its model, so the model is the only
  // difference between the two.
  core::Provider codex_no_model = responses;
  codex_no_model.codex_model.clear();
  core::Provider subscription = messages_connection("sub");
  subscription.subscription_account_id = "claude-subscription-1";

  struct Case {
    // Points at the locals above or into the settings' connection list. The loop must not add or
    // remove connections, or the pointer into that list could dangle.
    const core::Provider* connection;
    std::string_view client;
    bool preserve_login;
    bool expected;
  } cases[] = {
      {&state().settings.connections[0], "claude", false, false},
      {&chat, "claude", false, true},
      {&mixed, "claude", false, true},
      {&responses, "codex", false, false},
      {&chat, "codex", false, true},
      {&codex_no_model, "codex", false, false},
      {&responses, "codex", true, true},
      {&subscription, "claude", false, true},
      {&subscription, "codex", false, true},
  };
  for (const Case& c : cases) {
    // The login choice is a setting and not part of the connection, so it is written anew for each
    // case. It turns the responses connection from direct to gateway for Codex.
    state().settings.codex_enhancements = json::object{{"preserveOfficialLogin", c.preserve_login}};
    EXPECT_EQ(route_requires_gateway(state(), *c.connection, c.client), c.expected)
        << c.connection->id << " for " << c.client;
  }
}

TEST_F(ClaudeDirect, OfficialLoginNeedsTheAccessTokenAndAMatchingImportedIdentity) {
  // With no auth.json there is no login to find, and its kind is "unknown" rather than an error.
  EXPECT_FALSE(has_official_chatgpt_login(state(), "official-chatgpt"));
  EXPECT_EQ(codex_login_kind(state()), "unknown");
  write_text(root_ / "codex" / "auth.json", R"({"tokens":{"access_token":"at","account_id":"acc"}})");
  EXPECT_TRUE(has_official_chatgpt_login(state(), "official-chatgpt"));
  EXPECT_EQ(codex_login_kind(state()), "chatgpt");
  // The imported account records the identity "someone-else" while the login belongs to "acc". The
  // access token alone is then not enough, although it was for the plain "official-chatgpt" id,
  // which has no such record.
  state().settings.kept["importedSubscriptionAccounts"] =
      json::array{json::object{{"id", "official-chatgpt-2"}, {"kind", "official"}, {"identity", "someone-else"}}};
  EXPECT_FALSE(has_official_chatgpt_login(state(), "official-chatgpt-2"));
  // A Claude subscription id is refused even though a ChatGPT login is present.
  EXPECT_FALSE(has_official_chatgpt_login(state(), "claude-subscription-1"));
  write_text(root_ / "codex" / "auth.json", R"({"OPENAI_API_KEY":"sk"})");
  EXPECT_EQ(codex_login_kind(state()), "api-key");
}

TEST_F(ClaudeDirect, FirstDirectConfigurationWritesLedgerAndPrivateSettings) {
  ASSERT_TRUE(apply_claude_direct_config(state(), false));
  const json::object env = env_of(settings());
  // The connection's address ends in /v1/messages, and the variable gets only the service's base.
  EXPECT_EQ(var(env, "ANTHROPIC_BASE_URL"), "https://models.example");
  EXPECT_EQ(var(env, "ANTHROPIC_AUTH_TOKEN"), "sk-real");
  EXPECT_EQ(var(env, "ANTHROPIC_DEFAULT_SONNET_MODEL"), "claude-sonnet-4-6");
  // The role's model is written twice, once as the model to use and once as its name.
  EXPECT_EQ(var(env, "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME"), "claude-sonnet-4-6");
  // The file contains the token in plain text, so only its owner gets access.
  EXPECT_EQ(test::mode_of(settings()) & 0777, 0600u);
  auto recorded = core::parse_json(read_text(ledger()));
  ASSERT_TRUE(recorded);
  // There was no settings file, and an empty object stands for that in the ledger.
  EXPECT_EQ(core::member_or_null(*recorded, "before"), json::object());
  // The ledger also names the file it describes, which is how later calls find the same file
  // again.
  EXPECT_EQ(core::as_string(core::member(*recorded, "claudeConfigPath")), settings().string());
}

TEST_F(ClaudeDirect, ForeignBaseIsKeptUnlessItIsThePublicService) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://api.anthropic.com.evil.example", false},
      {"https://elsewhere.example", false},
      {"https://api.anthropic.com/", true},
      {"https://models.example/", true},  // the route's own address and key
  };
  for (auto [base, replaced] : cases) {
    // Without a ledger the next settings file counts as the user's and not as one written here
    // earlier.
    fs::remove(ledger());
    // The token equals the connection's own key in every case, so the address alone decides. In
    // the last case both match the route, and the file is accepted as already pointing there.
    const std::string before =
        std::string(R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-real","ANTHROPIC_BASE_URL":")") + std::string(base) + "\"}}";
    write_text(settings(), before);
    auto applied = apply_claude_direct_config(state(), false);
    if (replaced) {
      EXPECT_TRUE(applied) << base << ": " << applied.error();
      EXPECT_EQ(var(env_of(settings()), "ANTHROPIC_BASE_URL"), "https://models.example") << base;
    } else {
      ASSERT_FALSE(applied) << base;
      EXPECT_EQ(applied.error(), msg::kClaudeForeignBase);
      // A refusal leaves the user's text as it was and creates no ledger, so nothing suggests
      // later that the file was taken over.
      EXPECT_EQ(read_text(settings()), before);
      EXPECT_FALSE(fs::exists(ledger()));
    }
  }
}

TEST_F(ClaudeDirect, HandEditedCredentialIsNamedAndNothingIsWritten) {
  ASSERT_TRUE(apply_claude_direct_config(state(), false));
  // Rebuilds the written document with one variable changed, so the token is the only difference
  // the comparison can report.
  json::object doc{{"env", env_of(settings())}};
  doc["env"].get_object()["ANTHROPIC_AUTH_TOKEN"] = "mine";
  const std::string edited = core::write_json(doc, core::JsonStyle::pretty);
  write_text(settings(), edited);
  const std::string ledger_before = read_text(ledger());

  auto applied = apply_claude_direct_config(state(), false);
  ASSERT_FALSE(applied);
  // The message names just the variable that differs, and the others are not listed.
  EXPECT_EQ(applied.error(), "外部 Claude 配置变化已保留：ANTHROPIC_AUTH_TOKEN；Gateway 继续运行");
  EXPECT_EQ(read_text(settings()), edited);
  EXPECT_EQ(read_text(ledger()), ledger_before);
}

TEST_F(ClaudeDirect, UndoRestoresTheBeforeDocumentAndDropsTheLedger) {
  // One variable is unrelated and one concerns the model. Both belong to the user and have to be
  // there again after the undo.
  write_text(settings(), R"({"env":{"KEEP":"1","ANTHROPIC_MODEL":"mine"},"theme":"dark"})");
  ASSERT_TRUE(apply_claude_direct_config(state(), false));
  // The second write starts from a file the application wrote itself. The ledger must keep the
  // first document as the one to return to, or the undo below would bring back the application's
  // own values.
  state().settings.connections[0].claude_models = json::object{{"opus", "x"}};
  ASSERT_TRUE(apply_claude_direct_config(state(), false));
  EXPECT_EQ(var(env_of(settings()), "ANTHROPIC_DEFAULT_OPUS_MODEL"), "x");

  state().settings.connections[0].adapter = "chat-completions";  // now needs the gateway
  // The same call that writes a direct configuration also removes it once the route needs the
  // gateway.
  ASSERT_TRUE(apply_claude_direct_config(state(), false));
  EXPECT_FALSE(fs::exists(ledger()));
  const json::object env = env_of(settings());
  // Compares the whole object, so a leftover variable from either of the two writes would fail
  // here.
  EXPECT_EQ(env, (json::object{{"KEEP", "1"}, {"ANTHROPIC_MODEL", "mine"}}));
}

TEST_F(ClaudeDirect, PathLedgerMustStayInTheClaudeFolder) {
  // With neither file present the answer is settings.json.
  EXPECT_EQ(*read_claude_path_ledger(state()), settings());
  write_text(root_ / "claude" / "claude.json", "{}");
  // When only claude.json exists, that file is used, even without a ledger.
  EXPECT_EQ(*read_claude_path_ledger(state()), root_ / "claude" / "claude.json");
  write_text(ledger(), core::write_json(json::object{{"claudeConfigPath", (root_ / "other.json").string()}}));
  // The path named by the ledger is one that gets written later, so a file outside the claude
  // folder is refused.
  EXPECT_EQ(read_claude_path_ledger(state()).error(), msg::kClaudeLedgerElsewhere);
  // This call has no error to return, and it falls back to settings.json when the ledger is
  // refused.
  EXPECT_EQ(claude_settings_path(state()), settings());
  write_text(ledger(), "{");
  EXPECT_EQ(read_claude_path_ledger(state()).error(), msg::kClaudePathLedgerDamaged);
}

TEST_F(ClaudeDirect, InspectionAcceptsLoopbackOnlyInVerificationRuns) {
  // No configuration is a success with an empty result, not an error. That is why the checks below
  // test both layers.
  EXPECT_FALSE(*inspect_claude_route(state(), false));
  write_text(settings(), R"({"env":{"ANTHROPIC_BASE_URL":"http://localhost:9/","ANTHROPIC_API_KEY":"k"}})");
  // A loopback address points to a proxy on this machine and not to a service of the user's, so it
  // is an error unless the flag is set.
  EXPECT_EQ(inspect_claude_route(state(), false).error(), msg::kClaudeLocalProxy);
  auto own = inspect_claude_route(state(), true);
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->base_url, "http://localhost:9");
  write_text(settings(), R"({"env":{"ANTHROPIC_BASE_URL":"https://u:p@h.example","ANTHROPIC_API_KEY":"k"}})");
  // A user name and password inside the address make it invalid, even with the flag that lets
  // loopback through.
  EXPECT_EQ(inspect_claude_route(state(), true).error(), msg::kClaudeInvalidBase);
  write_text(settings(), "{}");
  write_text(root_ / "claude" / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"t"}})");
  own = inspect_claude_route(state(), false);
  ASSERT_TRUE(own && *own);
  // The settings name no address, but a login is stored, so the route is the public service.
  EXPECT_EQ((*own)->base_url, kAnthropicPublicBase);
}

TEST_F(ClaudeDirect, RouteRecordMatchesOnlyTheBareDigestOfASubscriptionRoute) {
  // The record is the digest of a text and not the text itself, so it can confirm a given text but
  // cannot give it back.
  write_text(root_ / subscription_route_record_name("claude"), core::sha256_hex("text"));
  EXPECT_FALSE(*read_subscription_route_record(state(), "claude", "text"));  // not a subscription route
  state().settings.connections[0].subscription_account_id = "claude-subscription-1";
  EXPECT_TRUE(*read_subscription_route_record(state(), "claude", "text"));
  // The comparison is exact, so even a final line break spoils the match. The writer must
  // therefore store the digest without one.
  write_text(root_ / subscription_route_record_name("claude"), core::sha256_hex("text") + "\n");
  EXPECT_FALSE(*read_subscription_route_record(state(), "claude", "text"));
  ASSERT_TRUE(write_subscription_route_record(root_, "claude", "text"));
  EXPECT_EQ(read_text(root_ / "subscription-claude-route.json"), core::sha256_hex("text"));
}

TEST_F(ClaudeDirect, CodexDirectLedgerComparesTheProviderEntryMemberByMember) {
  const std::string managed = "[model_providers.qel_vask]\nname = \"Q\"\nbase_url = \"https://h/v1\"\n";
  // An entry of the same name that the user had before. It makes it doubtful whose entry is in the
  // config now.
  const std::string own_before = "[model_providers.qel_vask]\nname = \"Mine\"\n";
  struct Case {
    std::string_view config;
    std::string before;
    bool listed;
    bool resume_alias;
    bool expected;
  } cases[] = {
      {"[model_providers.qel_vask]\nbase_url = 'https://h/v1'\nname = 'Q'\n", "", true, false, true},
      {"[model_providers.qel_vask]\nname = \"Q\"\nbase_url = \"https://other/v1\"\n", "", true, false, false},
      {"[model_providers.qel_vask]\nname = \"Q\"\nbase_url = \"https://h/v1\"\n", "", false, false, false},
      {"[model_providers.qel_vask]\nname = \"Q\"\nbase_url = \"https://h/v1\"\n", own_before, true, false, false},
      {"[model_providers.qel_vask]\nname = \"Q\"\nbase_url = \"https://h/v1\"\n", own_before, true, true, true},
  };
  for (const Case& c : cases) {
    json::array ids;
    if (c.listed) ids.emplace_back("qel_vask");
    write_text(root_ / kCodexDirectFile,
               core::write_json(json::object{{"before", c.before},
                                             {"managed", managed},
                                             {"providerIds", ids},
                                             {"resumeAlias", c.resume_alias}}));
    auto document = parse_codex_toml(c.config);
    ASSERT_TRUE(document) << document.error();
    auto same = ClaudeCodeRoutes(false).read_codex_direct_ledger(state(), *document);
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(*same, c.expected) << c.config << " / " << c.before;
  }
  write_text(root_ / kCodexDirectFile, "{");
  auto document = parse_codex_toml("");
  // A damaged ledger is an error and not the answer "no", so this checks the result itself and not
  // the value inside it.
  EXPECT_FALSE(read_codex_direct_ledger(state(), *document));
}


TEST_F(ClaudeDirect, WhileTheGatewayRunsItsTakeoverRecordNamesTheFileAndTheOwnValues) {
  // Uses claude.json instead of the default settings.json, so the path in the record can be told
  // apart from the fallback.
  const fs::path taken = root_ / "claude" / "claude.json";
  const std::string before = R"({"env":{"ANTHROPIC_API_KEY":"k","ANTHROPIC_BASE_URL":"https://own.example/"}})";
  const std::string managed = R"({"env":{"ANTHROPIC_AUTH_TOKEN":"gw","ANTHROPIC_BASE_URL":"http://127.0.0.1:4000/_qel/claude"}})";
  const std::string codex_managed = "[model_providers.qel_vask]\nname = \"Q\"\nbase_url = \"http://127.0.0.1:4000/v1\"\n";
  // The record's "claude" pair holds the text from before the takeover and the text written in its
  // place.
  state().running_gateway = std::make_shared<test::StandInGateway>(
      4000, json::object{{"before", ""}, {"managed", codex_managed}, {"codexManaged", true}, {"codexOfficial", false},
                         {"claude", json::array{before, managed}}, {"claudeConfigPath", taken.string()}});
  // The file has exactly the managed text, which means that nobody has edited it since the
  // takeover.
  write_text(taken, managed);

  // No gateway-recovery.json is read: the running record names the file.
  EXPECT_EQ(*read_claude_path_ledger(state()), taken);
  auto own = inspect_claude_route(state(), false);
  ASSERT_TRUE(own) << own.error();
  ASSERT_TRUE(*own);
  // The route comes from the text before the takeover. The loopback address in the file is the
  // gateway's own, so it is not reported as a local proxy.
  EXPECT_EQ((*own)->base_url, "https://own.example");
  // The address still equals the managed one and only the token differs from "gw", so the message
  // names the token alone.
  write_text(taken, R"({"env":{"ANTHROPIC_AUTH_TOKEN":"mine","ANTHROPIC_BASE_URL":"http://127.0.0.1:4000/_qel/claude"}})");
  EXPECT_EQ(inspect_claude_route(state(), false).error(), "外部 Claude 配置变化已保留：ANTHROPIC_AUTH_TOKEN；Gateway 继续运行");

  // The gateway's own Codex entry is the application's, without any direct ledger.
  auto ours = parse_codex_toml(codex_managed);
  ASSERT_TRUE(ours);
  EXPECT_TRUE(*read_codex_direct_ledger(state(), *ours));
  // Only the port differs from the gateway's entry, 5 instead of 4000, and that is enough to make
  // it someone else's.
  auto other = parse_codex_toml("[model_providers.qel_vask]\nname = \"Q\"\nbase_url = \"http://127.0.0.1:5/v1\"\n");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*read_codex_direct_ledger(state(), *other));

  state().running_gateway.reset();
  EXPECT_EQ(*read_claude_path_ledger(state()), taken);  // the only file present
  fs::remove(taken);
  // With the gateway stopped and the file gone, the answer is the default name again.
  EXPECT_EQ(*read_claude_path_ledger(state()), settings());
}

}  // namespace
}  // namespace qv::clients
