// The real program changes the model service of its clients while tracing runs:
// the gateway's takeover is undone with its drift checks, the change is made, and
// the clients and the gateway are pointed at the new choice; client routes are
// taken over with the digest the page saw; and Codex's own configuration is read,
// changed and repaired.

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/core.h>

#include <gtest/gtest.h>

#include "clients/messages.hpp"
#include "core/guarded_temp.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "operations/messages.hpp"
#include "support/dashboard_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

constexpr const char* kMessagesAnswer =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"ok"}],)"
    R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}})";

json::value request(test::RunningProgram& program, std::string_view method, std::string_view args = "[]") {
  return test::ask(program, method, args);
}

using test::error_of;
using test::result_of;
bool ok(const json::value& answer) { return core::is_true(core::member(answer, "ok")); }

void edit_settings(const fs::path& root, const std::function<void(json::object&)>& change) {
  auto settings = core::parse_json(read_text(root / "settings.json"));
  ASSERT_TRUE(settings);
  change(settings->get_object());
  write_text(root / "settings.json", core::write_json(*settings, core::JsonStyle::pretty));
}

void replace_once(const fs::path& file, std::string_view from, std::string_view to) {
  std::string text = read_text(file);
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, from.size(), to);
  write_text(file, text);
}

bool tracing(test::RunningProgram& program) {
  return core::is_true(core::member(result_of(request(program, "getState")), "tracingEnabled"));
}

json::object messages_connection(std::string id, const test::FakeUpstream& upstream) {
  return json::object{{"id", id},
                      {"displayName", id},
                      {"baseUrl", upstream.url("/v1")},
                      {"bearerToken", "sk-ant-" + id + "-0123456789"},
                      {"adapter", "anthropic-messages"},
                      {"claudeModels", json::object{{"sonnet", "claude-x"}}}};
}

TEST(ClientSwitchProgram, SwitchingClaudeWhileTracingKeepsItOnTheGatewayAndReachesTheNewConnection) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  test::FakeUpstream first;
  test::FakeUpstream second;
  first.answer_all(test::FakeAnswer::json(200, kMessagesAnswer));
  second.answer_all(test::FakeAnswer::json(200, kMessagesAnswer));
  ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, "http://127.0.0.1:9/v1", "sk-real-key"), "");
  edit_settings(root, [&](json::object& settings) {
    settings["connections"] = json::array{messages_connection("p1", first), messages_connection("p2", second)};
    settings["selected"] = json::object{{"claude", "p1"}};
  });

  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"});
  const std::uint16_t port = test::start_traced_gateway(program);
  ASSERT_NE(port, 0);
  const std::string claude_base = "http://127.0.0.1:" + std::to_string(port) + "/_qel/claude";

  const json::value switched = request(program, "switchClientProvider", R"([{"client":"claude","providerId":"p2"}])");
  ASSERT_TRUE(ok(switched)) << core::write_json(switched);
  EXPECT_NE(core::member(result_of(switched), "connections"), nullptr);
  EXPECT_EQ(core::member_or_null(result_of(switched), "selected"), (json::object{{"claude", "p2"}}));
  auto settings = core::parse_json(read_text(root / "claude" / "settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ(core::json_str(core::member_or_null(*settings, "env"), "ANTHROPIC_BASE_URL"), claude_base);
  EXPECT_TRUE(tracing(program));

  const auto reply = traces::test::dash_send(
      port, "POST", "/_qel/claude/v1/messages",
      {{"content-type", "application/json"}, {"authorization", "Bearer iaqqeng-vhyje-ephfqevzvwux"},
       {"anthropic-version", "2023-06-01"}},
      R"({"model":"claude-x","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(reply.status, 200u) << reply.body;
  EXPECT_TRUE(second.wait_for_requests(1, 10s));
  EXPECT_TRUE(first.requests().empty());

  // Off and on again: the stop finds only what the gateway itself wrote last.
  EXPECT_TRUE(ok(request(program, "toggleTracing", "[false]")));
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST(ClientSwitchProgram, DriftRefusesTheChangeAndAFailedRepointingStillLetsTheGatewayStop) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, "http://127.0.0.1:9/v1", "sk-real-key"), "");
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"});
  ASSERT_NE(test::start_traced_gateway(program), 0);
  const fs::path codex = root / "codex" / "config.toml";

  replace_once(codex, "model = \"gpt-4.1\"", "model = \"hand-picked\"");
  const std::string edited = read_text(codex);
  const std::string settings = read_text(root / "settings.json");
  const json::value refused = request(program, "setModelService", R"([{"client":"codex","enabled":true}])");
  EXPECT_EQ(error_of(refused), clients::msg::kManagedFieldsChanged) << core::write_json(refused);
  EXPECT_EQ(read_text(codex), edited);
  EXPECT_EQ(read_text(root / "settings.json"), settings);
  EXPECT_TRUE(tracing(program));

  // The repair puts the gateway's values back and keeps what the user had.
  const json::value repaired = request(program, "repairClientProviderSwitch", R"([{"client":"codex"}])");
  ASSERT_TRUE(ok(repaired)) << core::write_json(repaired);
  EXPECT_NE(core::member(result_of(repaired), "connections"), nullptr);
  EXPECT_NE(read_text(codex).find("model = \"gpt-4.1\""), std::string::npos) << read_text(codex);
  std::vector<std::string> backups;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename().string().starts_with("client-repair-")) backups.push_back(read_text(entry.path()));
  }
  ASSERT_EQ(backups.size(), 1u);
  auto backup = core::parse_json(backups[0]);
  ASSERT_TRUE(backup);
  EXPECT_EQ(core::json_str(*backup, "before"), edited);

  // Then the gateway's new ledger cannot be written.
  write_text(root / "gateway-recovery.vorna-tmp", "in the way");
  const json::value failed = request(program, "setModelService", R"([{"client":"codex","enabled":true}])");
  EXPECT_EQ(error_of(failed), fmt::format(fmt::runtime(operations::msg::kGatewayUpdateFailed),
                                      core::temp_exists_message(root / "gateway-recovery.vorna-tmp")))
      << core::write_json(failed);
  EXPECT_TRUE(tracing(program));
  fs::remove(root / "gateway-recovery.vorna-tmp");

  const json::value stopped = request(program, "toggleTracing", "[false]");
  EXPECT_TRUE(ok(stopped)) << core::write_json(stopped);
  EXPECT_FALSE(tracing(program));
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST(ClientSwitchProgram, ToggleClientWhileAReplyStreamsStopsTheGatewayAndStartsItAgain) {
  test::TempDir dir;
  test::FakeUpstream upstream;
  upstream.answer("POST", "/v1/responses",
                  test::FakeAnswer::sse({"event: response.created\ndata: {\"type\":\"response.created\"}\n\n"})
                      .hold_head_until("finish"));
  ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, dir.path(), upstream.url("/v1"), "sk-toggle-0123456789"), "");
  // Claude keeps the gateway busy once Codex is switched off.
  edit_settings(dir.path(), [](json::object& settings) { settings["selected"] = json::object{{"codex", "c1"}, {"claude", "c1"}}; });
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", dir.path().string(), "--rpc"});
  const std::uint16_t port = test::start_traced_gateway(program);
  ASSERT_NE(port, 0);
  auto streaming = std::async(std::launch::async, [port] {
    return traces::test::dash_send(port, "POST", "/v1/responses", {{"content-type", "application/json"}},
                                   R"({"model":"gpt-4.1","input":"hello","stream":true})");
  });
  ASSERT_TRUE(upstream.wait_for_requests(1, 10s));

  EXPECT_EQ(error_of(request(program, "toggleClient", R"(["codex"])")), operations::msg::kInvalidClient);
  // The reply in progress does not hold the switch back: the gateway stops, cutting
  // it, and starts again without Codex.
  const json::value toggled = request(program, "toggleClient", R"(["codex-cli"])");
  upstream.open_gate("finish");
  ASSERT_TRUE(ok(toggled)) << core::write_json(toggled);
  EXPECT_TRUE(core::is_true(core::member(result_of(toggled), "tracingEnabled")));
  EXPECT_TRUE(tracing(program));
  (void)streaming.get();
  auto saved = core::parse_json(read_text(dir / "settings.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(core::member_or_null(core::member_or_null(*saved, "clientEnabled"), "codex"), json::value(false));
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST(ClientSwitchProgram, ClientRoutesAreTakenOverWithTheSeenDigestAndAFailedRollbackBlocksTheStart) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, "http://127.0.0.1:9/v1", "sk-real-key"), "");
  const fs::path opencode = root / "client-home/.config/opencode/opencode.json";
  fs::create_directories(opencode.parent_path());
  write_text(opencode, "{\n  \"theme\": \"dark\"\n}\n");
  const fs::path command = root / "installations/.local/bin/opencode";
  fs::create_directories(command.parent_path());
  write_text(command, "#!/bin/sh\n");
  fs::permissions(command, fs::perms::owner_all);

  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"});
  const std::uint16_t port = test::start_traced_gateway(program);
  ASSERT_NE(port, 0);

  EXPECT_EQ(error_of(request(program, "setClientRoute",
                         R"([{"client":"opencode","providerId":"c1","model":"m1","configDigest":"stale","takeoverConfirmed":true}])")),
            operations::msg::kClientConfigChanged);
  const json::value seen = result_of(request(program, "getClientRoute", R"(["opencode"])"));
  ASSERT_TRUE(seen.is_object());
  json::object route{{"client", "opencode"}, {"providerId", "c1"}, {"model", "m1"},
                       {"configDigest", core::member_or_null(seen, "configDigest")}, {"takeoverConfirmed", true}};
  const json::value set = request(program, "setClientRoute", "[" + core::write_json(route) + "]");
  ASSERT_TRUE(ok(set)) << core::write_json(set);
  EXPECT_EQ(core::json_str(result_of(set), "providerId"), "c1");
  EXPECT_NE(read_text(opencode).find("http://127.0.0.1:" + std::to_string(port) + "/clients/opencode/v1"),
            std::string::npos)
      << read_text(opencode);

  ASSERT_TRUE(ok(request(program, "toggleTracing", "[false]")));
  const json::value again = result_of(request(program, "getClientRoute", R"(["opencode"])"));
  route["configDigest"] = core::member_or_null(again, "configDigest");
  route["model"] = "m2";
  const std::string settings = read_text(root / "settings.json");
  write_text(root / "settings.vorna-tmp", "in the way");
  const std::string refusal = core::temp_exists_message(root / "settings.vorna-tmp");
  EXPECT_EQ(error_of(request(program, "setClientRoute", "[" + core::write_json(route) + "]")), refusal);
  fs::remove(root / "settings.vorna-tmp");
  EXPECT_EQ(read_text(root / "settings.json"), settings);
  EXPECT_EQ(core::json_str(result_of(request(program, "getState")), "lastError"), refusal);
  EXPECT_EQ(error_of(request(program, "toggleTracing", "[true]")), refusal);
  EXPECT_FALSE(tracing(program));
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST(ClientSwitchProgram, CodexConfigurationIsRepairedFromABackupAndBadArgumentsChangeNothing) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, "http://127.0.0.1:9/v1", "sk-real-key"), "");
  edit_settings(root, [](json::object& settings) {
    settings["codexEnhancements"] = json::object{{"preserveOfficialLogin", false}};
  });
  const fs::path codex = root / "codex" / "config.toml";
  fs::create_directories(codex.parent_path());
  const std::string broken = "model = [\"unfinished\"\n";
  write_text(codex, broken);

  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"});
  const json::value repaired = request(program, "repairInvalidCodexConfiguration");
  ASSERT_TRUE(ok(repaired)) << core::write_json(repaired);
  EXPECT_EQ(core::json_str(result_of(repaired), "mode"), "compatible");
  EXPECT_EQ(core::member_or_null(result_of(repaired), "conflicts"), json::array());
  const std::string backup = core::json_str(result_of(repaired), "backupPath");
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(read_text(backup), broken);
  EXPECT_NE(read_text(codex).find("model_provider = \"c1\""), std::string::npos) << read_text(codex);
  EXPECT_EQ(error_of(request(program, "repairInvalidCodexConfiguration")), operations::msg::kConfigReadable);

  const std::string settings = read_text(root / "settings.json");
  const std::string config = read_text(codex);
  for (std::string_view window : {"-1", "1.5", "\"8\""}) {
    const std::string args = std::string(R"([{"compatibleModel":"x","modelContextWindow":)") + std::string(window) + "}]";
    EXPECT_EQ(error_of(request(program, "updateCodexConfig", args)), operations::msg::kInvalidContextWindow) << window;
  }
  EXPECT_EQ(read_text(root / "settings.json"), settings);
  EXPECT_EQ(read_text(codex), config);

  // The refused model did not stay behind in memory for the next save.
  const json::value window = request(program, "updateCodexConfig", R"([{"modelContextWindow":64000}])");
  ASSERT_TRUE(ok(window)) << core::write_json(window);
  EXPECT_NE(read_text(codex).find("model = \"gpt-4.1\""), std::string::npos) << read_text(codex);
  EXPECT_NE(read_text(codex).find("model_context_window = 64000"), std::string::npos) << read_text(codex);
  const json::value updated = request(program, "updateCodexConfig", R"([{"compatibleModel":"gpt-5"}])");
  ASSERT_TRUE(ok(updated)) << core::write_json(updated);
  EXPECT_NE(read_text(codex).find("model = \"gpt-5\""), std::string::npos) << read_text(codex);
  EXPECT_EQ(error_of(request(program, "updateCodexConfig", R"([{"expectedProviderId":"other"}])")),
            operations::msg::kConnectionChangedKeepSelection);
  EXPECT_EQ(program.wait().exit_code, 0);
}

}  // namespace
}  // namespace qv::app
