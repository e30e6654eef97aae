// Which model service Codex and Claude Code get when tracing starts or is
// re-pointed, from the settings and the clients' own files in a real isolated data
// folder: what a disabled client skips, what an undecided one must pass, and which
// targets get a direct configuration.

#include "clients/client_targets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "accounts/subscription_stores.hpp"
#include "clients/codex_inspection.hpp"
#include "clients/messages.hpp"
#include "core/command_line.hpp"
#include "core/vorna.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::write_text;

// Codex's direct configuration is written by its own share of the client
// integration; here only the order and the targets it is given are observed.
class RecordedRewrites final : public core::ClientRewriteHooks {
 public:
  // Records the connection id and writes nothing, so a test can see both whether a direct
  // configuration was requested and for which target.
  Done apply_codex_direct_config(const core::Vorna&, const core::Provider& connection) const override {
    codex_calls.push_back(connection.id);
    return {};
  }
  // Mutable because the hook is a const method. The fixture keeps its own pointer to this object
  // and empties the list in arrange(), so a case sees only its own calls.
  mutable std::vector<std::string> codex_calls;
};

// Drives the coroutine to its end on a private io_context. run() has to come before get(): nothing
// else runs the context, so waiting on the future first would block forever. An exception thrown
// in the coroutine resurfaces from get().
std::expected<ClientTargets, std::string> resolve(const core::Vorna& core, bool verify) {
  boost::asio::io_context runtime;
  auto answer = boost::asio::co_spawn(runtime, resolve_client_target(core, verify, true), boost::asio::use_future);
  runtime.run();
  return answer.get();
}

class ClientTargetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = core::open_vorna(root_, core::CommandLine({"qel-vask", "--vorna-root", root_.string(), "--rpc"}));
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on an open
    // core and a held lock.
    ASSERT_TRUE(opened) << opened.error();
    core_ = std::move(*opened);
    // Has to precede the first use of state(), which dereferences the hold.
    hold_.emplace(core_->lock_blocking());
    state().client_rewrites = rewrites_;
    // As the program gives it at start-up.
    state().client_inference = std::make_shared<ClientTargetInference>(true);
  }
  // Releases the lock while core_ still exists. It also runs after a failed SetUp, where resetting
  // the empty optional does nothing.
  void TearDown() override { hold_.reset(); }

  // Valid only while hold_ has a value, that is, from the locking in SetUp until TearDown.
  core::Vorna& state() { return core_->state_while_held(*hold_); }

  // Replaces the settings the targets read, and Codex's own configuration.
  void arrange(json::object settings, std::string_view config_toml, std::string_view auth_json = {}) {
    // The settings arrive as a copy on purpose of the lookups below: operator[] inserts a null for
    // a missing key, and the table's own object must stay as written because a test later asks
    // whether it contains "clientEnabled".
    core::Settings& s = state().settings;
    s.connections.clear();
    // The "connections" member has to be present as an array, even if empty. A fatal assertion in
    // this loop leaves only arrange(), not the calling test.
    for (const auto& entry : settings["connections"].as_array()) {
      auto connection = core::deserialize_provider(entry);
      ASSERT_TRUE(connection) << connection.error();
      s.connections.push_back(std::move(*connection));
    }
    // A case that leaves out a selection or a choice assigns null here, which wipes the one from
    // the case before.
    s.selected = settings["selected"];
    s.client_enabled = settings["clientEnabled"];
    // Erased first so that a case without routes has no such key at all, rather than a null or an
    // earlier value.
    s.kept.erase("clientRoutes");
    if (settings.contains("clientRoutes")) s.kept["clientRoutes"] = settings["clientRoutes"];
    // Both files are removed before anything is written, so empty text stands for a missing file
    // and not for an empty one. Removing a file that does not exist is no error.
    fs::remove(root_ / "codex" / "config.toml");
    fs::remove(root_ / "codex" / "auth.json");
    if (!config_toml.empty()) write_text(root_ / "codex" / "config.toml", config_toml);
    if (!auth_json.empty()) write_text(root_ / "codex" / "auth.json", auth_json);
    rewrites_->codex_calls.clear();
  }

  test::TempDir dir_;
  // Its initialiser reads dir_, so it has to stay declared after it.
  fs::path root_ = dir_ / "run";
  core::CoreHandle core_;
  // Declared after core_, so that it is destroyed before the core whose lock it holds.
  std::optional<core::CoreLock::Hold> hold_;
  std::shared_ptr<RecordedRewrites> rewrites_ = std::make_shared<RecordedRewrites>();
};

json::object connection(std::string id, std::string model, std::string account = {}) {
  json::object entry{{"id", id}, {"displayName", id}, {"baseUrl", "https://api.example.com/v1"},
                     {"bearerToken", "k"}, {"adapter", "responses"}, {"codexModel", std::move(model)}};
  // The key is left out for an ordinary connection instead of being stored as an empty string.
  if (!account.empty()) entry["subscriptionAccountId"] = std::move(account);
  return entry;
}

// Shows when the state of Codex's own file matters. A broken config.toml refuses an undecided
// client, but is no obstacle once the client is disabled or a connection is selected for it.
TEST_F(ClientTargetsTest, TargetsFollowTheChoicesAndTheClientsOwnFiles) {
  constexpr std::string_view kBroken = "model = [\n";
  // Names a provider without defining a table for it, so the file parses but the provider cannot
  // be resolved.
  constexpr std::string_view kNoTable = "model_provider = \"mine\"\n";
  constexpr std::string_view kApiKey = R"({"OPENAI_API_KEY":"sk-own"})";
  const json::object c1 = connection("c1", "m");
  const json::object modelless = connection("c1", "");

  // What the inspection itself says about a broken file, whatever the text.
  arrange({{"connections", json::array{}}}, kBroken);
  auto broken = inspect_codex_route(state(), true);
  // Required before the table is built, because one case reads broken.error(), which is only valid
  // when there is an error.
  ASSERT_FALSE(broken);

  struct Case {
    const char* what;
    json::object settings;
    std::string_view config;
    std::string_view auth;
    // True as for a start, false as for re-pointing a running gateway. The connection without a
    // model shows the difference: it is refused with true and resolved to "c1" with false.
    bool verify;
    std::string error;  // empty: resolved
    std::string codex = {};  // the Codex target's id, empty for none
    // Compared with both from_client_config and official, which have to agree in these cases: true
    // for the API key in auth.json, false for a saved connection.
    bool codex_own = false;
    std::vector<std::string> direct = {};  // the Codex direct configurations asked for
  } cases[] = {
      {"a disabled client with a broken config.toml is not read",
       {{"connections", json::array{}}, {"clientEnabled", json::object{{"codex", false}}}}, kBroken, {}, true,
       msg::kNothingToRoute},
      {"an undecided client with a broken config.toml refuses",
       {{"connections", json::array{}}}, kBroken, {}, true, broken.error()},
      {"an undecided client whose provider has no table refuses",
       {{"connections", json::array{}}}, kNoTable, {}, false, msg::kCodexProviderMissing},
      {"a disabled client's selection does not count",
       {{"connections", json::array{c1}}, {"selected", json::object{{"codex", "c1"}}},
        {"clientEnabled", json::object{{"codex", false}}}},
       {}, {}, true, msg::kNothingToRoute},
      {"a saved connection without a model refuses the start",
       {{"connections", json::array{modelless}}, {"selected", json::object{{"codex", "c1"}}}}, {}, {}, true,
       msg::kChooseModelFirst},
      {"re-pointing a running gateway accepts it",
       {{"connections", json::array{modelless}}, {"selected", json::object{{"codex", "c1"}}}}, {}, {}, false, "",
       "c1", false, {"c1"}},
      {"a selected connection gets its direct configuration",
       {{"connections", json::array{c1}}, {"selected", json::object{{"codex", "c1"}}}}, kBroken, {}, true, "", "c1",
       false, {"c1"}},
      {"Codex's own API key is a target without a direct configuration",
       {{"connections", json::array{}}}, {}, kApiKey, true, "", "openai", true, {}},
      {"a client route alone is something to route",
       {{"connections", json::array{c1}},
        {"clientRoutes", json::object{{"opencode", json::object{{"providerId", "c1"}, {"model", "m"}}}}}},
       {}, {}, true, ""},
  };
  for (const Case& c : cases) {
    arrange(c.settings, c.config, c.auth);
    auto targets = resolve(state(), c.verify);
    if (!c.error.empty()) {
      ASSERT_FALSE(targets) << c.what;
      EXPECT_EQ(targets.error(), c.error) << c.what;
      // A refusal must leave no trace, so no direct configuration may have been requested before
      // the error was found.
      EXPECT_TRUE(rewrites_->codex_calls.empty()) << c.what;
      continue;
    }
    ASSERT_TRUE(targets) << c.what << ": " << targets.error();
    // A missing target reads as an empty id. That is the expected result when only an opencode
    // route exists: the call succeeds, yet Codex has nothing to point at.
    EXPECT_EQ(targets->codex ? targets->codex->id : "", c.codex) << c.what;
    if (targets->codex) {
      EXPECT_EQ(targets->codex->from_client_config, c.codex_own) << c.what;
      EXPECT_EQ(targets->codex->official, c.codex_own) << c.what;
    }
    // No case selects a connection for Claude Code, so its target has to stay empty.
    EXPECT_FALSE(targets->claude) << c.what;
    // Compares the complete list, so a second request for the same connection would fail too.
    EXPECT_EQ(rewrites_->codex_calls, c.direct) << c.what;
  }
}

TEST_F(ClientTargetsTest, AnUndecidedClientTakesPartOnlyWithAUsableSetup) {
  const struct {
    const char* what;
    json::object settings;
    std::string_view config;
    std::string_view auth;
    bool codex;
  } cases[] = {
      {"nothing at all", {{"connections", json::array{}}}, {}, {}, false},
      {"a provider without a table", {{"connections", json::array{}}}, "model_provider = \"mine\"\n", {}, false},
      {"a broken file", {{"connections", json::array{}}}, "model = [\n", {}, false},
      {"its own API key", {{"connections", json::array{}}}, {}, R"({"OPENAI_API_KEY":"sk-own"})", true},
      {"a selected connection",
       {{"connections", json::array{connection("c1", "m")}}, {"selected", json::object{{"codex", "c1"}}}},
       "model = [\n", {}, true},
      {"a selection naming no connection",
       {{"connections", json::array{}}, {"selected", json::object{{"codex", "gone"}}}}, {}, {}, false},
      {"a stored choice decides",
       {{"connections", json::array{}}, {"clientEnabled", json::object{{"codex", true}}}}, {}, {}, true},
  };
  for (const auto& c : cases) {
    arrange(c.settings, c.config, c.auth);
    EXPECT_EQ(core::client_enabled(state(), "codex"), c.codex) << c.what;
    // Without a stored choice, the inference has to give the same answer as client_enabled. With
    // one they may differ: the last case has the same empty setup as the first, where inference
    // says false, but its stored true wins.
    if (!c.settings.contains("clientEnabled")) {
      EXPECT_EQ(infer_client_enabled(state(), "codex", true), c.codex) << c.what;
    }
  }
  arrange({{"connections", json::array{connection("c1", "m")}}, {"selected", json::object{{"opencode", "c1"}}}}, {});
  // A selection made for opencode counts for opencode alone; gemini-cli has neither a choice nor a
  // selection and stays out.
  EXPECT_TRUE(infer_client_enabled(state(), "opencode", true));
  EXPECT_FALSE(infer_client_enabled(state(), "gemini-cli", true));
}

TEST_F(ClientTargetsTest, ASubscriptionTargetNeedsAnAccountThatWouldServeIt) {
  auto stores = accounts::load_subscription_stores(
      root_, true, core::CommandLine({"qel-vask", "--vorna-root", root_.string(), "--rpc"}));
  ASSERT_TRUE(stores) << stores.error();
  // The stores were loaded from this test's own root and no account is added to them, so the
  // "chatgpt-x" named by the connection has nothing behind it that could serve a request.
  state().subscription_stores = *stores;
  arrange({{"connections", json::array{connection("subscription-chatgpt-x", "m", "chatgpt-x")}},
           {"selected", json::object{{"codex", "subscription-chatgpt-x"}}}},
          {});

  auto verified = resolve(state(), true);
  // The selection and the model are both in order here, which leaves the missing account as the
  // reason for the refusal.
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), accounts::msg::kNoRoutableAccount);
  EXPECT_TRUE(rewrites_->codex_calls.empty());

  // Re-pointing a running gateway does not ask the accounts.
  auto unverified = resolve(state(), false);
  ASSERT_TRUE(unverified) << unverified.error();
  EXPECT_EQ(unverified->codex->id, "subscription-chatgpt-x");
}

}  // namespace
}  // namespace qv::clients
