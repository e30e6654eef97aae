/*
 * Runs apply_codex_direct_config on a config.toml in a temporary data root and checks that
 * changing connections leaves the user's own settings in place. select() sets the choice in
 * memory, run() applies it to the file, and at() reads single values back. The ledger carries the
 * user's first text and the last managed text from run to run, which is what lets a later run spot
 * edits and restore old values. The long test chains its steps on one file; the others cover added
 * entries, file modes, refusals and the token command.
 */
#include "clients/codex_direct.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "clients/codex_config.hpp"
#include "clients/messages.hpp"
#include "clients/route_records.hpp"
#include "core/command_line.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "core/toml_helpers.hpp"
#include "core/vorna.hpp"
#include "platform/process.hpp"
#include "signin/native_auth_binding.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::read_text;
using test::write_text;

// The user's own file: comments, an own key and an own table must outlive every run.
constexpr std::string_view kUserConfig =
    "# my Codex setup\n"
    "model = \"gpt-5\" # the one I like\n"
    "approval_policy = \"never\"\n"
    "\n"
    "[model_providers.p1]\n"
    "name = \"Mine\"\n"
    "base_url = \"https://old.example/v1\"\n"
    "env_key = \"MINE_KEY\"\n"
    "\n"
    "[profiles.work]\n"
    "model = \"o3\"\n";

// No codex_provider_id is set, and the tests expect the entry to be named after the id, "p1". The
// address has the /responses ending, which the written base_url does not.
core::Provider api_connection() {
  core::Provider p;
  p.id = "p1";
  p.display_name = "Fake";
  p.base_url = "https://models.example/v1/responses";
  p.bearer_token = "sk-real";
  p.adapter = "responses";
  p.codex_model = "gpt-x";
  p.codex_context_window = 200000;
  return p;
}

// Both the stored connection and the expected token command are built from this value, so the two
// cannot drift apart.
signin::Binding sub_binding() {
  return signin::Binding{"s1", "acct-1", "https://sub.example/v1", {{"X-Account", "a1"}}};
}

core::Provider subscription_connection() {
  core::Provider p;
  p.id = "s1";
  p.display_name = "Sub";
  p.subscription_account_id = "acct-1";
  // The binding is stored as JSON among the kept fields. It is what sets this connection apart
  // from gateway_only_connection(): with it, a direct run can write an address, headers and a
  // token command.
  p.kept["nativeAuthBinding"] = signin::binding_to_json(sub_binding());
  return p;
}

core::Provider gateway_only_connection() {
  core::Provider p;
  p.id = "g1";
  p.subscription_account_id = "acct-2";  // no binding: only the gateway can serve it
  return p;
}

core::Provider official_connection() {
  core::Provider p;
  p.id = "o1";
  // The account id marks this as the official login; "o1" is merely the name a selection uses.
  p.subscription_account_id = "official-chatgpt";
  return p;
}

// A value of the document as compact JSON, or "<absent>".
std::string at(std::string_view text, const core::TomlPath& path) {
  // Parses the text anew on each call. Compact JSON lets a whole table be compared at once, as in
  // {"X-Account":"a1"} for http_headers. An unparsable text is recorded as a failure and gives a
  // marker, so the caller can go on.
  auto document = parse_codex_toml(text);
  EXPECT_TRUE(document) << text;
  if (!document) return "<unparsable>";
  auto value = core::toml_to_json(document->get(path));
  return value ? core::write_json(*value) : "<absent>";
}

// args_ opens the core and is also handed to each run, so a token command computed from it in a
// test equals the one the run writes.
class CodexDirect : public ::testing::Test {
 protected:
  void SetUp() override {
    args_ = {"qel-vask", "--vorna-root", root_.string(), "--rpc"};
    auto opened = core::open_vorna(root_, core::CommandLine(args_));
    ASSERT_TRUE(opened) << opened.error();
    core_ = std::move(*opened);
    hold_.emplace(core_->lock_blocking());
    // The order is relied on: connections[0] is the API-key connection, which a later test changes
    // by index.
    state().settings.connections = {api_connection(), subscription_connection(), gateway_only_connection(),
                                    official_connection()};
    // Codex keeps its own login by default and reaches every other service through
    // the gateway; these runs let it reach the services directly.
    state().settings.codex_enhancements = json::object{{"preserveOfficialLogin", false}};
    // backups() iterates over this directory and would throw if it did not exist.
    fs::create_directories(config().parent_path());
  }
  void TearDown() override { hold_.reset(); }

  core::Vorna& state() { return core_->state_while_held(*hold_); }
  fs::path config() const { return root_ / "codex" / "config.toml"; }
  fs::path ledger() const { return root_ / kCodexDirectFile; }
  // value() throws when the ledger is not valid JSON, which ends the test instead of comparing
  // against an empty result.
  json::value ledger_json() const { return core::parse_json(read_text(ledger())).value(); }

  // Changes the state in memory and nothing on disk; a run() must follow before config.toml shows
  // the choice. An empty id leaves out the "codex" key altogether.
  void select(std::string_view id) {
    state().settings.selected = id.empty() ? json::value(json::object()) : json::value(json::object{{"codex", id}});
  }
  // confirmed stands for the user's consent to overwrite managed values that were edited since the
  // last run.
  std::expected<void, std::string> run(bool confirmed = false) {
    return apply_codex_direct_config(state(), CodexDirectRun{confirmed, args_});
  }
  // Directory order is unspecified, so front() means something just when there is a single backup;
  // check the size first.
  std::vector<fs::path> backups() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root_ / "codex")) {
      if (entry.path().filename().string().starts_with("backup-")) found.push_back(entry.path());
    }
    return found;
  }

  test::TempDir dir_;
  // canonical() needs an existing path, so "run" is added after it. dir_ has to be declared
  // earlier.
  fs::path root_ = fs::canonical(dir_.path()) / "run";
  std::vector<std::string> args_;
  core::CoreHandle core_;
  std::optional<core::CoreLock::Hold> hold_;
};

// The steps form one history: each starts from the file and ledger its predecessor left, so they
// cannot be reordered or run alone.
TEST_F(CodexDirect, SuccessiveRunsFollowTheSelectionAndKeepTheUsersFile) {
  write_text(config(), kUserConfig);
  fs::permissions(config(), fs::perms(0644));
  // Computed up front from the same state and arguments as the runs, so the subscription step can
  // compare the complete auth table.
  const std::string token_command = [&] {
    auto command = native_auth_token_command(state(), sub_binding(), args_);
    EXPECT_TRUE(command) << command.error();
    return core::write_json(*command);
  }();
  // Holds the text before the current run. The checks capture it by reference and see its value at
  // the time they are called.
  std::string previous;

  // check also runs after a refused run, so it can prove that the file was left alone.
  struct Step {
    std::string_view name;
    std::function<void()> prepare;
    bool confirmed;
    std::string_view error;  // empty: the run succeeds
    std::function<void(const std::string& text)> check;
  };
  const std::vector<Step> steps = {
      {"no selection", [&] { select(""); }, false, "",
       [&](const std::string& text) {
         EXPECT_EQ(at(text, {"model_provider"}), "\"openai\"");
         EXPECT_EQ(at(text, {"model"}), "\"gpt-5\"");
         // No auth.json exists yet and the alias gets the public API address. The last step writes
         // login tokens, selects o1 and expects the chatgpt.com address instead.
         EXPECT_EQ(at(text, {"model_providers", "qel_vask", "base_url"}), "\"https://api.openai.com/v1\"");
         EXPECT_EQ(at(text, {"model_providers", "qel_vask", "requires_openai_auth"}), "true");
         const json::value ledger = ledger_json();
         // "before" must stay the user's first text through all later runs, since the return to
         // the official login restores from it. "managed" follows the text just written.
         EXPECT_EQ(core::json_str(ledger, "before"), kUserConfig);
         EXPECT_EQ(core::json_str(ledger, "managed"), text);
         EXPECT_EQ(core::write_json(core::value_or_null(core::member(ledger, "providerIds"))),
                   R"(["openai","qel_vask"])");
         EXPECT_TRUE(core::is_true(core::member(ledger, "resumeAlias")));
       }},
      {"the same run again", [] {}, false, "",
       [&](const std::string& text) {
         // Repeating a run must change nothing, and above all must not record its own output as
         // "before", or the user's values would be lost.
         EXPECT_EQ(text, previous);
         EXPECT_EQ(core::json_str(ledger_json(), "before"), kUserConfig);
       }},
      {"a direct API-key connection", [&] { select("p1"); }, false, "",
       [&](const std::string& text) {
         EXPECT_EQ(at(text, {"model_provider"}), "\"p1\"");
         EXPECT_EQ(at(text, {"model"}), "\"gpt-x\"");
         EXPECT_EQ(at(text, {"model_context_window"}), "200000");
         EXPECT_EQ(at(text, {"model_providers", "p1", "name"}), "\"Fake\"");
         EXPECT_EQ(at(text, {"model_providers", "p1", "base_url"}), "\"https://models.example/v1\"");
         EXPECT_EQ(at(text, {"model_providers", "p1", "experimental_bearer_token"}), "\"sk-real\"");
         EXPECT_EQ(at(text, {"model_providers", "p1", "requires_openai_auth"}), "false");
         EXPECT_EQ(at(text, {"model_providers", "qel_vask", "base_url"}), "\"https://models.example/v1\"");
         EXPECT_EQ(at(text, {"model_catalog_json"}),
                   core::write_json(json::value((root_ / "codex" / "mje-wnnz-model-catalog.json").string())));
         EXPECT_TRUE(fs::exists(root_ / "codex" / "mje-wnnz-model-catalog.json"));
         // The file began as 0644 and now holds a key, so just its owner may read it. The ledger
         // keeps the whole managed text, key included, and needs the same mode.
         EXPECT_EQ(test::mode_of(config()) & 0777, 0600u);
         EXPECT_EQ(test::mode_of(ledger()) & 0777, 0600u);
         EXPECT_EQ(core::json_str(ledger_json(), "before"), kUserConfig);
       }},
      {"the user edits model, unconfirmed",
       [&] {
         // The quoted value "gpt-x" is 7 characters long, quotes included. This replaces its first
         // occurrence, the top-level model.
         std::string text = read_text(config());
         text.replace(text.find("\"gpt-x\""), 7, "\"gpt-own\"");
         write_text(config(), text);
         // Set here so that the check compares the refused run with the user's edit and not with
         // the text before it.
         previous = text;
       },
       false, msg::kCodexDirectChanged,
       [&](const std::string& text) {
         EXPECT_EQ(text, previous);
         EXPECT_TRUE(backups().empty());
       }},
      {"the user edits model, confirmed", [] {}, true, "",
       [&](const std::string& text) {
         // The edit from the refused step is still in the file, so nothing needs preparing.
         // Consent lets the run overwrite it, but the edited text goes to a backup first, also
         // 0600 because it holds the key.
         EXPECT_EQ(at(text, {"model"}), "\"gpt-x\"");
         ASSERT_EQ(backups().size(), 1u);
         EXPECT_EQ(read_text(backups().front()), previous);
         EXPECT_EQ(test::mode_of(backups().front()) & 0777, 0600u);
       }},
      {"a subscription connection with a binding",
       [&] {
         select("s1");
         // An own key in the entry the connection takes over goes.
         write_text(config(), read_text(config()) + "\n[model_providers.s1]\nenv_key = \"S1_KEY\"\n");
       },
       false, "",
       [&](const std::string& text) {
         EXPECT_EQ(at(text, {"model_provider"}), "\"s1\"");
         EXPECT_EQ(at(text, {"model_providers", "s1", "base_url"}), "\"https://sub.example/v1\"");
         EXPECT_EQ(at(text, {"model_providers", "s1", "http_headers"}), R"({"X-Account":"a1"})");
         EXPECT_EQ(at(text, {"model_providers", "s1", "auth"}), token_command);
         EXPECT_EQ(at(text, {"model_providers", "s1", "env_key"}), "<absent>");
         // Access now goes through the token command, so neither this entry nor the alias may hold
         // a fixed key.
         EXPECT_EQ(at(text, {"model_providers", "s1", "experimental_bearer_token"}), "<absent>");
         EXPECT_EQ(at(text, {"model_providers", "qel_vask", "auth"}), token_command);
         EXPECT_EQ(at(text, {"model_providers", "qel_vask", "experimental_bearer_token"}), "<absent>");
         EXPECT_EQ(at(text, {"model_providers", "qel_vask", "requires_openai_auth"}), "<absent>");
       }},
      {"a gateway-only subscription", [&] { select("g1"); }, false, "",
       [&](const std::string& text) {
         // The gateway serves this connection, so config.toml keeps the direct setup byte for
         // byte. The run leaves a route record instead, holding the SHA-256 of that text.
         EXPECT_EQ(text, previous);
         EXPECT_EQ(read_text(root_ / subscription_route_record_name("codex")), core::sha256_hex(text));
       }},
      {"back to the official login",
       [&] {
         select("o1");
         write_text(root_ / "codex" / "auth.json", R"({"tokens":{"access_token":"at","account_id":"acc"}})");
         // A field someone changed since the direct run stays as it is.
         std::string text = read_text(config());
         // Searching from the p1 header keeps the edit out of the other entries, which may hold
         // the same line. The replaced text wire_api = "responses" is 22 characters long.
         const std::size_t p1 = text.find("[model_providers.p1]");
         text.replace(text.find("wire_api = \"responses\"", p1), 22, "wire_api = \"chat\"");
         write_text(config(), text);
       },
       false, "",
       [&](const std::string& text) {
         EXPECT_EQ(at(text, {"model_provider"}), "\"openai\"");
         EXPECT_EQ(at(text, {"model"}), "\"gpt-5\"");
         EXPECT_EQ(at(text, {"model_catalog_json"}), "<absent>");
         EXPECT_EQ(at(text, {"model_context_window"}), "<absent>");
         // Values still as the direct run wrote them go back to those in "before", and the key
         // goes because "before" had none. wire_api no longer matches what was written, so it
         // counts as someone's edit and stays, without asking for consent.
         EXPECT_EQ(at(text, {"model_providers", "p1", "name"}), "\"Mine\"");
         EXPECT_EQ(at(text, {"model_providers", "p1", "base_url"}), "\"https://old.example/v1\"");
         EXPECT_EQ(at(text, {"model_providers", "p1", "experimental_bearer_token"}), "<absent>");
         EXPECT_EQ(at(text, {"model_providers", "p1", "wire_api"}), "\"chat\"");
         EXPECT_EQ(at(text, {"model_providers", "qel_vask", "base_url"}),
                   "\"https://chatgpt.com/backend-api/codex\"");
         EXPECT_EQ(at(text, {"model_providers", "qel_vask", "auth"}), "<absent>");
         // The alias stays owned, so the ledger stays with it.
         EXPECT_EQ(core::json_str(ledger_json(), "providerId"), "openai");
         EXPECT_EQ(core::json_str(ledger_json(), "before"), kUserConfig);
       }},
  };

  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // prepare comes first because it may change both the selection and the file that the run will
    // read.
    step.prepare();
    if (previous.empty()) previous = read_text(config());
    auto result = run(step.confirmed);
    if (step.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      // "<done>" matches no message, so a run that should have been refused but succeeded shows up
      // as a plain mismatch.
      EXPECT_EQ(result ? "<done>" : result.error(), step.error);
    }
    const std::string text = read_text(config());
    step.check(text);
    // Checked after each step, refused ones included: the user's comments, own key and own table
    // must be there at all times.
    EXPECT_NE(text.find("# my Codex setup\n"), std::string::npos);
    EXPECT_NE(text.find("# the one I like"), std::string::npos);
    EXPECT_EQ(at(text, {"approval_policy"}), "\"never\"");
    EXPECT_EQ(at(text, {"profiles", "work", "model"}), "\"o3\"");
    // Must come after the check, which still compares with the text from before the run.
    previous = text;
  }
}

TEST_F(CodexDirect, LeavingDirectModeWithoutAnOwnedAliasDeletesTheLedger) {
  // The user's own alias entry is not ours: it is never mirrored into nor owned.
  const std::string own = std::string(kUserConfig) + "\n[model_providers.qel_vask]\nbase_url = \"https://mine.example/v1\"\n";
  write_text(config(), own);
  select("p1");
  ASSERT_TRUE(run());
  EXPECT_FALSE(core::is_true(core::member(ledger_json(), "resumeAlias")));
  EXPECT_EQ(at(read_text(config()), {"model_providers", "qel_vask"}), R"({"base_url":"https://mine.example/v1"})");

  select("");
  ASSERT_TRUE(run());
  const std::string text = read_text(config());
  // With no alias to look after, nothing is left to track once the p1 values are restored. In the
  // long test the alias is owned, so there the ledger stays.
  EXPECT_FALSE(fs::exists(ledger()));
  EXPECT_EQ(at(text, {"model_provider"}), "\"openai\"");
  EXPECT_EQ(at(text, {"model"}), "\"gpt-5\"");
  EXPECT_EQ(at(text, {"model_providers", "p1", "name"}), "\"Mine\"");
  EXPECT_EQ(at(text, {"model_providers", "p1", "experimental_bearer_token"}), "<absent>");
}

TEST_F(CodexDirect, LeavingDirectModeTakesAwayTheProviderEntryItAdded) {
  // The user's file has no entry for the connection: the direct run adds it, key and all.
  constexpr std::string_view kWithoutEntry =
      "model = \"gpt-5\"\n"
      "\n"
      "[model_providers.mine]\n"
      "base_url = \"https://mine.example/v1\"\n";
  const struct {
    std::string_view name;
    std::string_view edit_from;  // replaced in the direct run's text before leaving; empty: untouched
    std::string_view edit_to;
    // Changing a value the direct run wrote needs consent before the next run; adding a new key to
    // the entry does not.
    bool confirmed;
    // Leaving takes away just the values that are still as written. An added stream_max_retries or
    // a changed base_url therefore survives alone in the table, and an untouched entry disappears
    // whole.
    std::string_view p1_left;  // the entry after leaving direct mode
  } cases[] = {
      {"untouched", "", "", false, "<absent>"},
      {"the user added an own key to it", "wire_api = \"responses\"\n", "wire_api = \"responses\"\nstream_max_retries = 3\n",
       false, R"({"stream_max_retries":3})"},
      {"the user changed its address, confirmed", "base_url = \"https://models.example/v1\"",
       "base_url = \"https://moved.example/v1\"", true, R"({"base_url":"https://moved.example/v1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without a history; a ledger from the row before would compare this file with
    // an old managed text. remove() does not fail when there is none.
    fs::remove(ledger());
    write_text(config(), kWithoutEntry);
    select("p1");
    ASSERT_TRUE(run());
    std::string text = read_text(config());
    ASSERT_EQ(at(text, {"model_providers", "p1", "experimental_bearer_token"}), "\"sk-real\"");
    if (!c.edit_from.empty()) {
      const std::size_t entry = text.find("[model_providers.p1]");
      ASSERT_NE(entry, std::string::npos) << text;
      // The alias mirrors the same base_url, so the search starts at the p1 header to change the
      // right entry.
      const std::size_t from = text.find(c.edit_from, entry);
      // replace() would throw if the text were not found; the assertion stops first and prints the
      // file.
      ASSERT_NE(from, std::string::npos) << text;
      text.replace(from, c.edit_from.size(), c.edit_to);
      write_text(config(), text);
    }

    select("");
    auto left = run(c.confirmed);
    ASSERT_TRUE(left) << left.error();
    text = read_text(config());
    // Searches the whole text, not just the p1 entry, because a copy of the key left in the alias
    // would be as bad.
    EXPECT_EQ(text.find("sk-real"), std::string::npos) << text;
    EXPECT_EQ(at(text, {"model_providers", "p1"}), c.p1_left) << text;
    EXPECT_EQ(at(text, {"model_provider"}), "\"openai\"");
    EXPECT_EQ(at(text, {"model"}), "\"gpt-5\"");
    EXPECT_EQ(at(text, {"model_providers", "mine"}), R"({"base_url":"https://mine.example/v1"})");
    // The resume alias stays, without a key, for conversations recorded under it.
    EXPECT_EQ(at(text, {"model_providers", "qel_vask", "requires_openai_auth"}), "true");
  }
}

// The counterpart of the 0600 check in the long test: the mode is narrowed for a file that holds a
// key, and without one the user's 0644 stays.
TEST_F(CodexDirect, RunsWithoutAKeyKeepTheFilesMode) {
  write_text(config(), kUserConfig);
  fs::permissions(config(), fs::perms(0644));
  select("");
  ASSERT_TRUE(run());
  EXPECT_EQ(test::mode_of(config()) & 0777, 0644u);
}

// Each row is a setup some other tool or the user made. The refusal must come before the first
// write, so the file stays identical and neither a ledger nor a backup appears.
TEST_F(CodexDirect, ForeignSetupsAreRefusedWithoutWritingAnything) {
  const std::string loopback_alias = "[model_providers.qel_vask]\nbase_url = \"http://127.0.0.1:9000/v1\"\n";
  const struct {
    std::string_view name;
    std::string config;
    std::string_view selection;
    std::string_view error;
  } cases[] = {
      {"unknown provider", "model_provider = \"other\"\n[model_providers.other]\nbase_url = \"https://o.example\"\n",
       "", msg::kCodexDirectUnknownProvider},
      {"loopback alias of another proxy", loopback_alias, "", msg::kCodexDirectForeignAlias},
      {"foreign auth command", "[model_providers.p1]\nauth = { command = \"other\", args = [] }\n", "p1",
       msg::kCodexDirectForeignAuth},
      {"foreign headers of a subscription entry", "[model_providers.s1]\nhttp_headers = { X = \"y\" }\n", "s1",
       msg::kCodexDirectForeignHeaders},
      {"foreign model catalog", "model_catalog_json = \"/elsewhere/catalog.json\"\n", "p1",
       msg::kCodexDirectForeignCatalog},
      {"unparsable file", "model = \n", "", "Codex TOML 无法解析，原文件已保留；请在设置中修复配置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a ledger the run has no record of earlier writes, so what the file holds cannot pass
    // as its own.
    fs::remove(ledger());
    write_text(config(), c.config);
    select(c.selection);
    auto result = run();
    EXPECT_EQ(result ? "<done>" : result.error(), c.error);
    EXPECT_EQ(read_text(config()), c.config);
    EXPECT_FALSE(fs::exists(ledger()));
    EXPECT_TRUE(backups().empty());
  }
}

TEST_F(CodexDirect, AConnectionWithoutAContextWindowRemovesTheKey) {
  write_text(config(), "model_context_window = 9000\n");
  // A window of 0 means the connection has none. The 9000 in the file must then go, or it would
  // stay in force beside the newly written model.
  state().settings.connections[0].codex_context_window = 0;
  // With no provider id of its own, the connection's entry is named after its id, "p1".
  state().settings.connections[0].codex_provider_id = "";
  select("p1");
  ASSERT_TRUE(run());
  const std::string text = read_text(config());
  EXPECT_EQ(at(text, {"model_context_window"}), "<absent>");
  EXPECT_EQ(at(text, {"model_providers", "p1", "name"}), "\"Fake\"");
}

TEST(CodexTokenCommand, ArgumentsNameTheDataRootAndTheTestSwitches) {
  // The command is the running program, here the test binary, and not the "qel-vask" that stands
  // first in the arguments.
  const std::string executable = platform::current_executable().value().string();
  const std::string binding = signin::binding_record_text(sub_binding());
  core::Vorna installed;
  installed.data_root = "/data/root";
  // A normal installation passes on its data root and drops the test switch, even though it was on
  // the command line.
  auto normal = native_auth_token_command(installed, sub_binding(),
                                          {"qel-vask", "--subscription-test-endpoint", "http://127.0.0.1:9"});
  ASSERT_TRUE(normal);
  EXPECT_EQ(core::write_json(*normal),
            core::write_json(json::object{
                {"command", executable},
                {"args", json::array{"--native-auth-token", binding, "--data-root", "/data/root"}},
                {"timeout_ms", 75000},
                {"refresh_interval_ms", 30000}}));

  core::Vorna isolated;
  isolated.data_root = "/tmp/run";
  // An isolated run hands its own root, --rpc and the test switches with their values to the token
  // command, so that the helper works on the same root and endpoints.
  isolated.isolated = true;
  auto verification = native_auth_token_command(
      isolated, sub_binding(),
      {"qel-vask", "--vorna-root", "/tmp/run", "--rpc", "--subscription-test-endpoint", "http://127.0.0.1:9",
       "--subscription-test-grok-cli", "/bin/grok", "--official-chatgpt-test-cli"});
  ASSERT_TRUE(verification);
  // Compares the arguments alone. --official-chatgpt-test-cli is among those given but must not be
  // passed on.
  EXPECT_EQ(core::write_json(verification->at("args")),
            core::write_json(json::array{"--native-auth-token", binding, "--vorna-root", "/tmp/run", "--rpc",
                                         "--subscription-test-endpoint", "http://127.0.0.1:9",
                                         "--subscription-test-grok-cli", "/bin/grok"}));
}

}  // namespace
}  // namespace qv::clients
