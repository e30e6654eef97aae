// The real program points Codex and Claude Code at its gateway when tracing is
// switched on, puts them back when it is switched off, and after a run that was
// killed undoes the edits at its next start from the ledger it left.

#include <signal.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

constexpr const char* kCodexBefore =
    "# my own settings\nmodel = \"gpt-mine\"  # picked by hand\n\n[tui]\nnotifications = true  # keep\n";
constexpr const char* kClaudeBefore = R"({"env":{"ANTHROPIC_API_KEY":"sk-ant-real","KEEP":"1"},"theme":"dark"})";

// A data folder whose API-key connection is selected for both clients.
void prepare(const fs::path& root) {
  ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, "http://127.0.0.1:9/v1", "sk-real-key"), "");
  auto settings = core::parse_json(read_text(root / "settings.json"));
  ASSERT_TRUE(settings);
  json::object& object = settings->get_object();
  object["selected"] = json::object{{"codex", "c1"}, {"claude", "c1"}};
  object["codexEnhancements"] = json::object{{"preserveOfficialLogin", false}};
  write_text(root / "settings.json", core::write_json(*settings, core::JsonStyle::pretty));
  write_text(root / "codex" / "config.toml", kCodexBefore);
  fs::permissions(root / "codex" / "config.toml", fs::perms(0644));
  write_text(root / "claude" / "settings.json", kClaudeBefore);
}

json::value answer_to(test::RunningProgram& program, const std::string& request) {
  program.write_input(request + "\n");
  auto line = program.read_output_line(60s);
  if (!line) return nullptr;
  auto answer = core::parse_json(*line);
  return answer ? *answer : json::value(nullptr);
}

std::vector<fs::path> recovered_copies(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename().string().starts_with("gateway-recovered-")) found.push_back(entry.path());
  }
  return found;
}

TEST(TracingConfigProgram, TracingEditsBothClientsAndAKilledRunIsUndoneAtTheNextStart) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  prepare(root);
  const fs::path codex = root / "codex" / "config.toml";
  const fs::path claude = root / "claude" / "settings.json";
  const fs::path ledger = root / "gateway-recovery.json";

  std::string ledger_bytes;
  std::string direct;
  {
    test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"});
    const std::uint16_t port = test::start_traced_gateway(program);
    ASSERT_NE(port, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    ledger_bytes = read_text(ledger);
    EXPECT_EQ(test::mode_of(ledger), 0600u);
    auto stored = core::parse_json(ledger_bytes);
    ASSERT_TRUE(stored) << ledger_bytes;
    // The gateway's start first points Codex straight at the selected connection
    // (that direct setup is what stays once tracing stops), then takes it over.
    direct = core::json_str(*stored, "before");
    EXPECT_NE(direct.find("# my own settings\n"), std::string::npos) << direct;
    EXPECT_NE(direct.find("notifications = true  # keep\n"), std::string::npos) << direct;
    EXPECT_NE(direct.find("model_provider = \"c1\""), std::string::npos) << direct;
    const json::array* pair = core::as_array(core::member(*stored, "claude"));
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ((*pair)[0], json::value(kClaudeBefore));
    EXPECT_EQ(core::as_unsigned(core::member(*stored, "port")), port);

    const std::string toml = read_text(codex);
    EXPECT_NE(toml.find("# my own settings\n"), std::string::npos) << toml;
    EXPECT_NE(toml.find("notifications = true  # keep\n"), std::string::npos) << toml;
    EXPECT_NE(toml.find("model_provider = \"qel_vask\""), std::string::npos) << toml;
    EXPECT_NE(toml.find("base_url = \"" + base + "/v1\""), std::string::npos) << toml;
    EXPECT_NE(toml.find("experimental_bearer_token = \"buu-hszzz-tyvtavzfxyqu\""), std::string::npos) << toml;
    // The real key stays only in the direct setup's own table, in a file for the owner alone.
    const std::string gateway_table = toml.substr(toml.find("[model_providers.qel_vask]"));
    EXPECT_EQ(gateway_table.find("sk-real-key"), std::string::npos) << toml;
    EXPECT_EQ(test::mode_of(codex), 0600u);
    auto settings = core::parse_json(read_text(claude));
    ASSERT_TRUE(settings);
    EXPECT_EQ(core::json_str(core::member_or_null(*settings, "env"), "ANTHROPIC_BASE_URL"), base + "/_qel/claude");
    EXPECT_EQ(read_text(claude).find("sk-"), std::string::npos);

    // Switched off: both files come back.
    auto off = answer_to(program, R"({"requestId":2,"method":"toggleTracing","args":[false]})");
    ASSERT_TRUE(core::is_true(core::member(off, "ok"))) << core::write_json(off);
    EXPECT_EQ(read_text(codex), direct);
    auto restored = core::parse_json(read_text(claude));
    EXPECT_EQ(core::write_json(*restored), kClaudeBefore);
    EXPECT_FALSE(fs::exists(ledger));

    ASSERT_NE(test::start_traced_gateway(program), 0);
    ledger_bytes = read_text(ledger);
    program.send_signal(SIGKILL);
    program.wait();
  }
  ASSERT_TRUE(fs::exists(ledger));
  EXPECT_NE(read_text(codex), kCodexBefore);

  auto restarted = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                     "{\"method\":\"getState\"}\n");
  ASSERT_EQ(restarted.exit_code, 0) << restarted.err;
  EXPECT_NE(restarted.out.find("\"lastError\":null"), std::string::npos) << restarted.out;
  EXPECT_FALSE(fs::exists(ledger));
  EXPECT_EQ(read_text(codex), direct);
  EXPECT_EQ(test::mode_of(codex), 0600u);
  EXPECT_EQ(read_text(claude), kClaudeBefore);
  auto copies = recovered_copies(root);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_text(copies[0]), ledger_bytes);
}

TEST(TracingConfigProgram, ADamagedLedgerIsKeptAndRefusesTracing) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  prepare(root);
  const std::string damaged =
      R"({"before":"","claude":["only one"],"claudeConfigPath":"","codexManaged":false,"codexOfficial":false,"managed":"","port":1})";
  write_text(root / "gateway-recovery.json", damaged);

  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"});
  auto state = answer_to(program, R"({"requestId":1,"method":"getState"})");
  EXPECT_EQ(core::json_str(core::member_or_null(state, "result"), "lastError"), "恢复账本损坏") << core::write_json(state);
  auto refused = answer_to(program, R"({"requestId":2,"method":"toggleTracing","args":[true]})");
  EXPECT_FALSE(core::is_true(core::member(refused, "ok")));
  EXPECT_EQ(core::json_str(refused, "error"), "恢复账本损坏");
  program.wait();
  EXPECT_EQ(read_text(root / "gateway-recovery.json"), damaged);
  EXPECT_EQ(read_text(root / "codex" / "config.toml"), kCodexBefore);
  EXPECT_TRUE(recovered_copies(root).empty());
}

}  // namespace
}  // namespace qv::app
