/*
 * Checks what codex_config_status reports about the Codex files under a temporary data root. The
 * fixture opens a core there, keeps its lock for the whole test and saves one connection. Each
 * test then writes a config.toml or leaves it missing, and may set a selection. The tests compare
 * single fields of the report as JSON text, so the file, the selection and the gateway flag are
 * the inputs that change between checks.
 */
#include "clients/codex_config_status.hpp"

#include <gtest/gtest.h>

#include "core/command_line.hpp"
#include "core/json.hpp"
#include "core/vorna.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::write_text;

class CodexConfigStatus : public ::testing::Test {
 protected:
  // The order matters: the core must be open before its lock can be taken, and state()
  // dereferences the hold, so no setting can be touched before the lock is held.
  void SetUp() override {
    auto opened = core::open_vorna(root_, core::CommandLine({"qel-vask", "--vorna-root", root_.string(), "--rpc"}));
    ASSERT_TRUE(opened) << opened.error();
    core_ = std::move(*opened);
    hold_.emplace(core_->lock_blocking());
    core::Provider p;
    p.id = "p1";
    // The id "p1" is what a selection names, while "mine" is what a config.toml names. The cases
    // below use both for this one connection.
    p.codex_provider_id = "mine";
    p.display_name = "Fake";
    // Saved with the /responses ending, while the hand-copied file below says just /v1. Both must
    // count as the same address.
    p.base_url = "https://models.example/v1/responses";
    p.bearer_token = "sk-real";
    p.adapter = "responses";
    p.codex_model = "gpt-x";
    p.codex_context_window = 128000;
    state().settings.connections = {p};
    state().settings.codex_enhancements = json::object{{"preserveOfficialLogin", false}};
    fs::create_directories(root_ / "codex");
  }
  // Gives the lock back while core_ still exists.
  void TearDown() override { hold_.reset(); }

  core::Vorna& state() { return core_->state_while_held(*hold_); }
  // Gives the field as compact JSON, so strings keep their quotes. "<absent>" marks a missing key
  // and stays distinct from a JSON null; a failed status is recorded and gives "<error>" instead
  // of being dereferenced.
  std::string field(std::string_view key, bool gateway_running = false) {
    auto status = codex_config_status(state(), gateway_running);
    EXPECT_TRUE(status) << status.error();
    if (!status) return "<error>";
    const json::value* value = status->if_contains(key);
    return value ? core::write_json(*value) : "<absent>";
  }

  test::TempDir dir_;
  // canonical() needs an existing path, so "run" is appended afterwards. dir_ must stay declared
  // before root_, because members are initialised in that order.
  fs::path root_ = fs::canonical(dir_.path()) / "run";
  core::CoreHandle core_;
  std::optional<core::CoreLock::Hold> hold_;
};

// No config.toml is written here. That is a normal state and not an error, and both paths are
// still reported.
TEST_F(CodexConfigStatus, AMissingFileIsOursAndOfficial) {
  EXPECT_EQ(field("exists"), "false");
  EXPECT_EQ(field("activeProvider"), "\"openai\"");
  EXPECT_EQ(field("activeBaseUrl"), "\"\"");
  EXPECT_EQ(field("configOwnership"), "\"vask\"");
  EXPECT_EQ(field("mode"), "\"official\"");
  EXPECT_EQ(field("authMode"), "\"unknown\"");
  EXPECT_EQ(field("configPath"), core::write_json(json::value((root_ / "codex" / "config.toml").string())));
  EXPECT_EQ(field("authPath"), core::write_json(json::value((root_ / "codex" / "auth.json").string())));
  EXPECT_EQ(field("compatible"), R"({"baseUrl":"","bearerToken":"","model":"","provider":""})");
}

TEST_F(CodexConfigStatus, FilesAreJudgedByProviderAddressAndCatalog) {
  const std::string own_catalog = (root_ / "codex" / "mje-wnnz-model-catalog.json").string();
  const struct {
    std::string_view name;
    // Owns its text because one row is joined with own_catalog at run time; a string_view would
    // dangle.
    std::string config;
    std::string_view selected;
    bool gateway_running;
    std::string_view key;
    std::string_view expected;
  } cases[] = {
      {"hand copy of a saved connection", "model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"https://models.example/v1\"\n",
       "", false, "configOwnership", "\"vask\""},
      {"same provider elsewhere", "model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"https://other.example/v1\"\n",
       "", false, "configOwnership", "\"external\""},
      {"same provider elsewhere, address shown", "model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"https://other.example/v1\"\n",
       "", false, "activeBaseUrl", "\"https://other.example/v1\""},
      {"openai's own base", "openai_base_url = \"https://proxy.example/v1\"\n", "", false, "activeBaseUrl",
       "\"https://proxy.example/v1\""},
      {"a loopback alias no ledger owns", "[model_providers.qel_vask]\nbase_url = \"http://127.0.0.1:9/v1\"\n", "",
       false, "configOwnership", "\"external\""},
      {"another catalog", "model_catalog_json = \"/elsewhere.json\"\n", "", false, "modelCatalogSource", "\"none\""},
      {"the own catalog", "model_catalog_json = \"" + own_catalog + "\"\n", "", false, "modelCatalogSource",
       "\"compatible\""},
      {"no selection: window from the file", "model_context_window = 5000\n", "", false, "modelContextWindow", "5000"},
      {"no selection: no positive window", "model_context_window = 0\n", "", false, "modelContextWindow", "null"},
      {"selection: its window", "model_context_window = 5000\n", "p1", false, "modelContextWindow", "128000"},
      {"official model shown", "model = \"gpt-5\"\n", "p1", false, "officialModel", "\"gpt-5\""},
      {"direct provider followed", "model = \"gpt-x\"\nmodel_provider = \"mine\"\n", "p1", false, "mode",
       "\"compatible\""},
      {"direct provider hides the official model", "model = \"gpt-x\"\nmodel_provider = \"mine\"\n", "p1", false,
       "officialModel", "\"\""},
      {"alias through the running gateway", "model_provider = \"qel_vask\"\n", "p1", true, "mode", "\"compatible\""},
      {"openai while the connection is direct", "model = \"x\"\n", "p1", false, "mode", "\"official\""},
      {"the selection as Codex would use it", "", "p1", false, "compatible",
       R"({"baseUrl":"https://models.example/v1/responses","bearerToken":"sk-real","model":"gpt-x","provider":"Fake"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(root_ / "codex" / "config.toml", c.config);
    // Set afresh for each row, so no selection leaks from the row before. An empty name gives an
    // object without a "codex" key. With 5000 in the file, no selection reports 5000, and
    // selecting p1 reports its 128000.
    state().settings.selected =
        c.selected.empty() ? json::value(json::object()) : json::value(json::object{{"codex", c.selected}});
    EXPECT_EQ(field(c.key, c.gateway_running), c.expected);
  }
}

TEST_F(CodexConfigStatus, AKeptOfficialLoginFollowsTheSelectionOnlyThroughTheGateway) {
  state().settings.codex_enhancements = json::object{{"preserveOfficialLogin", true}};
  state().settings.selected = json::object{{"codex", "p1"}};
  write_text(root_ / "codex" / "config.toml", "model = \"gpt-5\"\n");
  // The file names no provider. The same text counts as compatible while the gateway runs and as
  // official once it is stopped.
  EXPECT_EQ(field("mode", true), "\"compatible\"");
  EXPECT_EQ(field("mode", false), "\"official\"");
  EXPECT_EQ(field("officialModel", false), "\"gpt-5\"");
  // Kept login: the connection itself needs the gateway, so its own provider is not followed.
  write_text(root_ / "codex" / "config.toml", "model_provider = \"mine\"\n");
  EXPECT_EQ(field("mode", false), "\"official\"");
}

TEST_F(CodexConfigStatus, AnUnparsableFileGivesItsMessage) {
  write_text(root_ / "codex" / "config.toml", "model = \n");
  // Called directly, since field() would record the expected error as a test failure.
  auto status = codex_config_status(state(), false);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Codex TOML 无法解析，原文件已保留；请在设置中修复配置");
}

}  // namespace
}  // namespace qv::clients
