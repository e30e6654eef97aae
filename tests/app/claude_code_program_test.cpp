// The real program keeps Claude Code pointed straight at the connection chosen for
// it as its model roles change, refuses to overwrite a setup someone else made,
// and tells when the chosen connection works only through tracing.

#include <algorithm>

#include <gtest/gtest.h>

#include "core/guarded_temp.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::read_text;
using test::RunningProgram;
using test::write_text;
using test::error_of;
using test::result_of;

// A missing variable and one that is not a string both read "<absent>", which keeps them apart
// from a variable set to the empty string.
std::string var(const json::object& env, std::string_view key) {
  auto text = core::as_string(env.if_contains(key));
  return text ? std::string(*text) : "<absent>";
}

class ClaudeCodeProgram : public ::testing::Test {
 protected:
  // A Messages connection "p1" selected for Claude Code, beside the Codex one.
  void SetUp() override {
    root = dir / "run";
    // An empty result means success; otherwise the text is the reason and appears in the failure
    // message. The folder comes with the Codex connection "c1".
    ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, "http://127.0.0.1:9/v1", "sk-real-key"), "");
    auto settings = core::parse_json(read_text(root / "settings.json"));
    ASSERT_TRUE(settings);
    // A reference into settings, so the edits below change the document that is written back at
    // the end.
    json::object& object = settings->get_object();
    // get_array requires the value to be an array already, so the prepared settings must contain
    // "connections". The new connection goes to the end, and a later test relies on finding it
    // there.
    object["connections"].get_array().push_back(json::object{{"id", "p1"},
                                                             {"displayName", "Messages"},
                                                             {"baseUrl", "https://models.example/v1/messages"},
                                                             {"bearerToken", "sk-p1"},
                                                             {"adapter", "anthropic-messages"}});
    // The whole selection is replaced, so "c1" has to be named again or Codex would lose its
    // connection.
    object["selected"] = json::object{{"codex", "c1"}, {"claude", "p1"}};
    write_text(root / "settings.json", core::write_json(*settings, core::JsonStyle::pretty));
  }

  RunningProgram start(const std::map<std::string, std::string>& env = {}) {
    return RunningProgram(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, env);
  }

  // Sends one request line and takes the next output line as its answer. The requests carry no id,
  // so they must go one at a time. No line within 60 s, or one that is not JSON, gives a JSON
  // null, which the callers' checks then reject.
  static json::value answer(RunningProgram& program, const std::string& request) {
    program.write_input(request + "\n");
    auto line = program.read_output_line(60s);
    auto parsed = core::parse_json(line.value_or("null"));
    return parsed.value_or(nullptr);
  }

  json::object claude_env() const {
    auto parsed = core::parse_json(read_text(claude()));
    // An ASSERT cannot be used in a function that returns a value, so a file that does not parse
    // is reported here and an empty environment is returned.
    EXPECT_TRUE(parsed);
    const json::object* env = parsed ? core::as_object(core::member(*parsed, "env")) : nullptr;
    return env ? *env : json::object();
  }
  // The run keeps Claude Code's settings inside its own root, so the test does not touch the
  // user's file.
  fs::path claude() const { return root / "claude" / "settings.json"; }
  fs::path ledger() const { return root / "claude-direct.json"; }

  test::TempDir dir;
  fs::path root;
};

TEST_F(ClaudeCodeProgram, ModelRolesPointClaudeCodeStraightAtTheConnection) {
  RunningProgram program = start();
  const json::value roles =
      result_of(answer(program, R"({"method":"updateClaudeModels","args":[{"sonnet":"claude-sonnet-4-6"}]})"));
  EXPECT_EQ(core::json_str(roles, "sonnet"), "claude-sonnet-4-6") << core::write_json(roles);
  json::object env = claude_env();
  // The connection's address ends in /v1/messages, but Claude Code adds that path itself, so only
  // the origin is written.
  EXPECT_EQ(var(env, "ANTHROPIC_BASE_URL"), "https://models.example");
  EXPECT_EQ(var(env, "ANTHROPIC_AUTH_TOKEN"), "sk-p1");
  EXPECT_EQ(var(env, "ANTHROPIC_DEFAULT_SONNET_MODEL"), "claude-sonnet-4-6");
  EXPECT_EQ(var(env, "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME"), "claude-sonnet-4-6");
  EXPECT_EQ(test::mode_of(claude()), 0600u);
  EXPECT_TRUE(fs::exists(ledger()));
  // Reading the roles back must give the same value that the update answered with.
  EXPECT_EQ(result_of(answer(program, R"({"method":"getClaudeModels"})")), roles);

  const json::value cleared =
      result_of(answer(program, R"({"method":"updateClaudeModels","args":[{"sonnet":""}]})"));
  // The member must still be present: a cleared role is answered as an empty text, not left out.
  ASSERT_TRUE(core::member(cleared, "sonnet")) << core::write_json(cleared);
  EXPECT_EQ(core::json_str(cleared, "sonnet"), "");
  env = claude_env();
  // Clearing removes both variables of the role; an empty value left in the file would still be a
  // setting for Claude Code.
  EXPECT_FALSE(env.contains("ANTHROPIC_DEFAULT_SONNET_MODEL"));
  EXPECT_FALSE(env.contains("ANTHROPIC_DEFAULT_SONNET_MODEL_NAME"));

  const std::string settings_before = read_text(root / "settings.json");
  // null is not another way to clear a role: the empty text clears, null is refused as an invalid
  // model.
  EXPECT_EQ(error_of(answer(program, R"({"method":"updateClaudeModels","args":[{"sonnet":null}]})")), "无效模型");
  // The caller says which connection it believes is chosen. "c1" is the Codex one while Claude has
  // "p1", so the request counts as outdated and the selection stays.
  EXPECT_EQ(error_of(answer(program, R"({"method":"updateClaudeModels","args":[{"expectedProviderId":"c1"}]})")),
            "连接已变化，保留当前选择");
  // Neither refused request may have rewritten the settings, not even with equal content in
  // another layout.
  EXPECT_EQ(read_text(root / "settings.json"), settings_before);
  EXPECT_EQ(error_of(answer(program, R"({"method":"clearClaudeEnvironmentOverrides"})")),
            "进程环境变量需要在启动来源中移除并重启客户端；未修改系统环境");
}

TEST_F(ClaudeCodeProgram, AFailedSaveKeepsThePreviousRoles) {
  RunningProgram program = start();
  ASSERT_TRUE(result_of(answer(program, R"({"method":"updateClaudeModels","args":[{"opus":"o-1"}]})")).is_object());
  // The save goes through a temporary file of this name and refuses to overwrite one that is
  // already there, which makes the next update fail at a known point.
  write_text(root / "settings.vorna-tmp", "left by a crash");
  EXPECT_EQ(error_of(answer(program, R"({"method":"updateClaudeModels","args":[{"opus":"o-2"}]})")),
            core::temp_exists_message(root / "settings.vorna-tmp"));
  // The failed update must show in neither place: the running program still answers "o-1", and
  // Claude Code's file still holds it.
  EXPECT_EQ(core::json_str(result_of(answer(program, R"({"method":"getClaudeModels"})")), "opus"), "o-1");
  EXPECT_EQ(var(claude_env(), "ANTHROPIC_DEFAULT_OPUS_MODEL"), "o-1");
}

TEST_F(ClaudeCodeProgram, ForeignSettingsAreKeptUntilConfirmed) {
  RunningProgram program = start();
  // This first update writes the settings file and the ledger, which the comparison with a later
  // hand edit needs.
  ASSERT_TRUE(result_of(answer(program, R"({"method":"updateClaudeModels","args":[{"haiku":"h"}]})")).is_object());

  json::object edited_env = claude_env();
  // One variable is changed and the others stay as the program wrote them, so the refusal must
  // name exactly this one.
  edited_env["ANTHROPIC_AUTH_TOKEN"] = "sk-mine";
  const std::string edited = core::write_json(json::object{{"env", edited_env}}, core::JsonStyle::pretty);
  write_text(claude(), edited);
  const std::string ledger_before = read_text(ledger());
  EXPECT_EQ(error_of(answer(program, R"({"method":"updateClaudeModels","args":[{"haiku":"h2"}]})")),
            "外部 Claude 配置变化已保留：ANTHROPIC_AUTH_TOKEN；Gateway 继续运行");
  // The refusal leaves the user's edit and the ledger byte for byte as they were.
  EXPECT_EQ(read_text(claude()), edited);
  EXPECT_EQ(read_text(ledger()), ledger_before);

  // Without the ledger nothing says that the program wrote the settings, so what the file contains
  // decides whether it may be replaced.
  fs::remove(ledger());
  // The host merely begins with api.anthropic.com and belongs to another domain, so a comparison
  // by prefix would wrongly take it for the official address.
  const std::string evil = R"({"env":{"ANTHROPIC_BASE_URL":"https://api.anthropic.com.evil.example"}})";
  write_text(claude(), evil);
  EXPECT_EQ(error_of(answer(program, R"({"method":"updateClaudeModels","args":[{"haiku":"h3"}]})")),
            "外部 Claude 配置变化已保留，请确认接管后重试");
  EXPECT_EQ(read_text(claude()), evil);
  // A refusal must not create a ledger either, or the next update would take the foreign file for
  // the program's own.
  EXPECT_FALSE(fs::exists(ledger()));

  // The official address, here with a trailing slash, counts as the default and not as someone's
  // setup, so it is replaced without confirmation.
  write_text(claude(), R"({"env":{"ANTHROPIC_BASE_URL":"https://api.anthropic.com/"}})");
  ASSERT_TRUE(result_of(answer(program, R"({"method":"updateClaudeModels","args":[{"haiku":"h4"}]})")).is_object());
  EXPECT_EQ(var(claude_env(), "ANTHROPIC_BASE_URL"), "https://models.example");
}

TEST_F(ClaudeCodeProgram, SubscriptionRouteShowsTheTracingNoticeAndOverridesAreListed) {
  auto settings = core::parse_json(read_text(root / "settings.json"));
  ASSERT_TRUE(settings);
  json::array& connections = settings->get_object()["connections"].get_array();
  // back() is "p1", which SetUp appended last. The account id turns it into a subscription
  // connection, and the file is written before the program starts.
  connections.back().get_object()["subscriptionAccountId"] = "claude-subscription-1";
  write_text(root / "settings.json", core::write_json(*settings, core::JsonStyle::pretty));

  // The variable belongs to the program's own process environment; it is what the list of
  // overrides below has to show.
  RunningProgram program = start({{"ANTHROPIC_MODEL", "x"}});
  const json::value state = result_of(answer(program, R"({"method":"getState"})"));
  const std::string notice = core::json_str(core::member_or_null(state, "connectionNotice"), "description");
  EXPECT_NE(notice.find("Claude"), std::string::npos) << core::write_json(state);

  const json::value overrides = result_of(answer(program, R"({"method":"getClaudeEnvironmentOverrides"})"));
  const json::array* items = core::as_array(core::member(overrides, "overrides"));
  // The loop dereferences the pointer, so a missing list must end the test here.
  ASSERT_NE(items, nullptr) << core::write_json(overrides);
  std::vector<std::string> names;
  for (const json::value& item : *items) names.push_back(core::json_str(item, "name"));
  // A search instead of a comparison of the whole list, because the environment the test runs in
  // may contribute further names.
  EXPECT_NE(std::find(names.begin(), names.end(), "ANTHROPIC_MODEL"), names.end());
  EXPECT_EQ(core::json_str(overrides, "platform"), "other");
}

}  // namespace
}  // namespace qv::app
