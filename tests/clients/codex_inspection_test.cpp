/*
 * Runs the Codex route, login and client-folder checks against a core opened on a temporary root.
 * The tests write config.toml and auth.json into the root's codex folder, or a ledger file beside
 * the client folders, and read back a target or a refusal. The fixture takes the core's lock in
 * set-up and keeps it for the whole test, because state() can only hand out the state against that
 * hold. A route inspection has three outcomes: a refusal, success without a target, and success
 * with one.
 */
#include "clients/codex_inspection.hpp"

#include <gtest/gtest.h>

#include "clients/messages.hpp"
#include "core/command_line.hpp"
#include "core/vorna.hpp"
#include "support/stand_in_gateway.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

namespace fs = std::filesystem;
using test::write_text;

class CodexInspection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = core::open_vorna(root_, core::CommandLine({"qel-vask", "--vorna-root", root_.string(), "--rpc"}));
    ASSERT_TRUE(opened) << opened.error();
    core_ = std::move(*opened);
    hold_.emplace(core_->lock_blocking());
  }
  void TearDown() override { hold_.reset(); }

  core::Vorna& state() { return core_->state_while_held(*hold_); }
  fs::path codex(std::string_view name) const { return root_ / "codex" / name; }

  // The order of these members matters. root_ is built from dir_, so dir_ comes first; destruction
  // runs backwards, so a hold still present goes before the core it locks, and the core before its
  // directory.
  test::TempDir dir_;
  fs::path root_ = dir_ / "run";
  core::CoreHandle core_;
  std::optional<core::CoreLock::Hold> hold_;
};

TEST_F(CodexInspection, ProviderTablesAndOfficialLoginsBecomeTargetsOrClearRefusals) {
  struct Case {
    std::string_view config;
    std::string_view auth;  // empty: no auth.json
    bool verification;
    std::string_view error;          // empty: a target or none
    std::string_view id;             // empty: no target
    std::string_view base_or_adapter;
  } cases[] = {
      {"", "", false, "", "", ""},
      {"model_provider = \"mine\"\n", "", false, msg::kCodexProviderMissing, "", ""},
      {"model_provider = \"mine\"\n[model_providers.mine]\nname = \"M\"\n", "", false, msg::kCodexProviderNoAddress, "",
       ""},
      {"model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"ftp://h\"\n", "", false,
       msg::kCodexProviderBadAddress, "", ""},
      {"model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"http://127.0.0.1:9/v1\"\n", "", false,
       msg::kCodexLocalProxy, "", ""},
      {"model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"http://[::1]:9/v1\"\n", "", false,
       msg::kCodexLocalProxy, "", ""},
      {"model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"http://127.0.0.1:9/v1/\"\n", "", true, "",
       "client-codex", "http://127.0.0.1:9/v1"},
      {"model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"https://h/v1\"\nwire_api = \"chat\"\n", "",
       false, "", "client-codex", "chat-completions"},
      {"model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"https://h/v1\"\nwire_api = \"x\"\n", "", false,
       msg::kCodexWireUnsupported, "", ""},
      {"model_provider = \"qel_vask\"\n[model_providers.qel_vask]\nbase_url = \"http://127.0.0.1:9/v1\"\n", "", false,
       msg::kCodexLocalProxy, "", ""},
      {"", R"({"OPENAI_API_KEY":"sk"})", false, "", "openai", "https://api.openai.com/v1"},
      {"", R"({"tokens":{"access_token":"at"}})", false, "", "openai", "https://chatgpt.com/backend-api"},
      {"openai_base_url = \"http://[::1]:9/v1\"\n", R"({"OPENAI_API_KEY":"sk"})", false, "", "openai",
       "http://[::1]:9/v1"},
      {"", "{", false, msg::kCodexAuthDamaged, "", ""},
  };
  for (const Case& c : cases) {
    // All rows share one root, so both files are removed first; otherwise a row with an empty
    // column would read what the row before it wrote.
    fs::remove(codex("config.toml"));
    fs::remove(codex("auth.json"));
    if (!c.config.empty()) write_text(codex("config.toml"), c.config);
    if (!c.auth.empty()) write_text(codex("auth.json"), c.auth);
    auto target = inspect_codex_route(state(), c.verification);
    const std::string label = std::string(c.config) + " | " + std::string(c.auth);
    if (!c.error.empty()) {
      ASSERT_FALSE(target) << label;
      EXPECT_EQ(target.error(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(target) << label << ": " << target.error();
    // Success with an empty optional means there is nothing to route, as with neither file
    // present. It must not be confused with a refusal.
    if (c.id.empty()) {
      EXPECT_FALSE(*target) << label;
      continue;
    }
    ASSERT_TRUE(*target) << label;
    EXPECT_EQ((*target)->id, c.id) << label;
    EXPECT_TRUE((*target)->from_client_config);
    // The last column serves two checks: the value "chat-completions" is compared with the
    // adapter, anything else with the base address.
    const bool adapter = c.base_or_adapter == "chat-completions";
    EXPECT_EQ(adapter ? (*target)->adapter : (*target)->base_url, c.base_or_adapter) << label;
    EXPECT_EQ((*target)->uses_official_login, c.auth.find("access_token") != std::string_view::npos) << label;
  }
}

TEST_F(CodexInspection, LoginChangeIsNoticedOnlyForTheOfficialSignIn) {
  write_text(codex("auth.json"), R"({"tokens":{"access_token":"at","account_id":"acc"}})");
  write_text(codex("config.toml"), "model = \"gpt-x\"\n");
  auto before = check_codex_login_change(state(), true, false);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->account_id, "acc");
  EXPECT_EQ(before->model, "gpt-x");
  ASSERT_TRUE(before->official_target);
  EXPECT_FALSE(before->models_cache);
  // The new sign-in has another token and no account_id, and the check must still succeed.
  write_text(codex("auth.json"), R"({"tokens":{"access_token":"other"}})");
  auto after = check_codex_login_change(state(), true, false);
  ASSERT_TRUE(after) << after.error();  // the target is taken again from the new sign-in
  EXPECT_TRUE(check_codex_login_change(state(), false, false));
}

TEST_F(CodexInspection, MissingClientFolderIsCreatedOnlyWithoutALedger) {
  EXPECT_TRUE(validate_client_config_dir(state(), "codex"));
  EXPECT_EQ(validate_client_config_dir(state(), "other").error(), msg::kInvalidClient);
  fs::remove_all(root_ / "claude");
  // The file beside the removed folder plays the ledger. While it exists the missing folder is
  // refused and, as the next checks show, not created as a side effect; once it is gone the same
  // call creates the folder.
  write_text(root_ / "claude-direct.json", "{}");
  EXPECT_EQ(validate_client_config_dir(state(), "claude").error(), msg::kClientFolderGone);
  EXPECT_FALSE(fs::exists(root_ / "claude"));
  fs::remove(root_ / "claude-direct.json");
  EXPECT_TRUE(validate_client_config_dir(state(), "claude"));
  EXPECT_TRUE(fs::is_directory(root_ / "claude"));
}


TEST_F(CodexInspection, AGatewayThatOnlyRedirectedTheOfficialLoginIsLookedThrough) {
  const std::string before = "model = \"gpt-5\"\n";
  const std::string managed = "model = \"gpt-5\"\nopenai_base_url = \"http://127.0.0.1:4000/v1\"\n";
  write_text(codex("config.toml"), managed);
  write_text(codex("auth.json"), R"({"tokens":{"access_token":"at-1"}})");
  // With no gateway running, the loopback address in the managed text is just a local proxy and is
  // refused.
  EXPECT_EQ(inspect_codex_config(state(), false).error(), msg::kCodexLocalProxy);

  state().running_gateway = std::make_shared<test::StandInGateway>(
      4000, boost::json::object{{"before", before}, {"managed", managed}, {"codexManaged", true},
                                {"codexOfficial", true}, {"claude", nullptr}, {"claudeConfigPath", ""}});
  auto target = inspect_codex_route(state(), false);
  ASSERT_TRUE(target) << target.error();
  ASSERT_TRUE(*target);
  EXPECT_EQ((*target)->base_url, "https://chatgpt.com/backend-api");
  EXPECT_EQ((*target)->codex_model, "gpt-5");

  // A managed value changed by hand is refused, not taken for Codex's own choice.
  write_text(codex("config.toml"), "model = \"gpt-5\"\nopenai_base_url = \"https://elsewhere.example/v1\"\n");
  EXPECT_FALSE(inspect_codex_config(state(), false));
}

}  // namespace
}  // namespace qv::clients
