// The real program keeps Claude Desktop's provider profile when the user switches
// the synchronisation on, points it at the gateway while tracing runs and maps
// the aliases it offered back to the real models, gives the user's files back
// when switched off, and finishes or rolls back a transaction a killed run left.

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/object.hpp>

#include "catalog/catalog_identity.hpp"
#include "clients/claude_desktop_files.hpp"
#include "clients/claude_desktop_models.hpp"
#include "clients/messages.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "operations/messages.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using test::FakeAnswer;
using test::read_text;
using test::RunningProgram;
using test::write_text;
using test::result_of;

// Creates the folders on the way first, since the desktop files lie in folders that do not exist
// before the program or a test makes them.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  write_text(path, text);
}

// One Messages request to the gateway on a fresh connection: its status.
unsigned post_messages(std::uint16_t port, std::string_view target, std::string body) {
  // The exchange is synchronous, so the context is never run; it only has to outlive the socket. A
  // connection or protocol error is thrown and fails the calling test.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  http::request<http::string_body> request{http::verb::post, std::string(target), 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::content_type, "application/json");
  request.set("x-api-key", "sk-p1");
  request.set("anthropic-version", "2023-06-01");
  request.body() = std::move(body);
  // Has to follow the body, because it derives Content-Length from it.
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  // Returns once the whole response has arrived; the body is read but dropped.
  http::read(socket, buffer, response);
  return response.result_int();
}

class ClaudeDesktopProgram : public ::testing::Test {
 protected:
  // A Messages connection "p1" to the fake upstream, selected for Claude.
  void SetUp() override {
    ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, "http://127.0.0.1:9/v1", "sk-real-key"), "");
    // The settings are edited while no program runs on the folder, so the next start finds the
    // added connection.
    auto settings = core::parse_json(read_text(root / "settings.json"));
    ASSERT_TRUE(settings);
    json::object& object = settings->get_object();
    object["connections"].get_array().push_back(json::object{{"id", "p1"},
                                                             {"displayName", "Messages"},
                                                             {"baseUrl", base_url},
                                                             {"bearerToken", "sk-p1"},
                                                             {"adapter", "anthropic-messages"},
                                                             {"claudeModels", json::object{{"sonnet", "claude-sonnet-4-6"}}}});
    // Both clients are named again because the assignment replaces the whole selection.
    object["selected"] = json::object{{"codex", "c1"}, {"claude", "p1"}};
    write_text(root / "settings.json", core::write_json(*settings, core::JsonStyle::pretty));
  }

  RunningProgram start() { return RunningProgram(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}); }

  // One request, one line back, in step: without ids a second outstanding request could not be
  // matched. A timeout of 60 s or an unreadable line gives a JSON null.
  static json::value answer(RunningProgram& program, const std::string& request) {
    program.write_input(request + "\n");
    auto line = program.read_output_line(60s);
    auto parsed = core::parse_json(line.value_or("null"));
    return parsed.value_or(nullptr);
  }
  // The argument is inserted as raw JSON, so a test can send the boolean true as well as the
  // quoted text "true", which must be refused.
  static json::value sync(RunningProgram& program, std::string_view argument) {
    return answer(program, R"({"method":"updateClaudeDesktopSync","args":[)" + std::string(argument) + "]}");
  }

  fs::path desktop(std::string_view relative) const { return root / "desktop" / relative; }
  // Index 0 is the file under Claude, another index the one under Claude-3p. Both carry the
  // deployment mode and are switched together.
  fs::path config(int index) const {
    return desktop(index == 0 ? "Claude/claude_desktop_config.json" : "Claude-3p/claude_desktop_config.json");
  }
  fs::path meta() const { return desktop("Claude-3p/configLibrary/_meta.json"); }
  fs::path profile() const {
    return desktop("Claude-3p/configLibrary/" + std::string(clients::kDesktopProfileId) + ".json");
  }
  // The ledger lasts as long as the synchronisation is on and holds what is needed to give the
  // user's files back.
  fs::path ledger() const { return root / clients::kDesktopLedgerFile; }
  // The record exists while a commit over several files is unfinished; one that is found at a
  // start means that the previous run was interrupted.
  fs::path record() const { return root / clients::kDesktopRecoveryFile; }
  json::value settings_of_desktop() const {
    // Read from the file and not asked of the program, so the checks are about what was really
    // saved.
    auto settings = core::parse_json(read_text(root / "settings.json"));
    return settings ? core::member_or_null(*settings, "claudeDesktop") : json::value();
  }

  // The order of these members matters: base_url is taken from the fake service and root from the
  // temporary folder, and members are initialised in the order of their declaration.
  test::FakeUpstream fake;
  std::string base_url = fake.url("/v1");
  test::TempDir dir;
  fs::path root = dir / "run";
};

TEST_F(ClaudeDesktopProgram, SwitchingOnWritesTheProfileAndTheGatewayMapsItsAliases) {
  // The connection's catalog offers one model that is no Claude model.
  write_text(catalog::model_cache_file_name(root, "p1"),
             core::write_json(json::object{{"baseUrl", base_url},
                                           {"adapter", "anthropic-messages"},
                                           {"entries", json::array{json::object{{"id", "glm-5"}}}}}));
  // Started after the model cache is written, so that the catalog is there when the profile is
  // made.
  RunningProgram program = start();
  const json::value status = result_of(sync(program, "true"));
  EXPECT_EQ(core::write_json(status),
            core::write_json(json::object{{"active", true},
                                          {"configPath", profile().string()},
                                          {"detail", ""},
                                          {"enabled", true},
                                          {"modelCount", 1},
                                          {"supported", true}}));
  // Neither configuration file existed, so each is created with nothing but the mode.
  EXPECT_EQ(read_text(config(0)), R"({"deploymentMode":"3p"})");
  EXPECT_EQ(read_text(config(1)), R"({"deploymentMode":"3p"})");
  EXPECT_EQ(read_text(meta()),
            R"({"appliedId":"00000000-0000-4000-8000-000000157220","entries":[{"id":"00000000-0000-4000-8000-000000157220","name":"Qel Vask"}]})");
  auto recorded = core::parse_json(read_text(ledger()));
  ASSERT_TRUE(recorded);
  // One flag for each of the two configuration files. Because both are false, switching off
  // deletes the files instead of restoring a text.
  EXPECT_EQ(core::write_json(core::member_or_null(*recorded, "configExisted")), "[false,false]");
  // While tracing is off the profile points straight at the connection, without the /v1 of its
  // configured address.
  EXPECT_EQ(core::json_str(*core::parse_json(read_text(profile())), "inferenceGatewayBaseUrl"),
            "http://127.0.0.1:" + std::to_string(fake.port()));

  const std::uint16_t port = test::start_traced_gateway(program);
  // Port 0 means that the gateway did not start, and the requests below would have no target.
  ASSERT_NE(port, 0);
  auto written = core::parse_json(read_text(profile()));
  ASSERT_TRUE(written);
  // Starting the gateway rewrites the profile. The extra path segment lets the gateway tell Claude
  // Desktop's requests, whose model names are aliases, from others.
  EXPECT_EQ(core::json_str(*written, "inferenceGatewayBaseUrl"),
            "http://127.0.0.1:" + std::to_string(port) + "/claude-desktop");

  // Registered under /v1/messages without the /claude-desktop segment, so the request is answered
  // only if the gateway removes that segment before it passes the request on.
  fake.answer("POST", "/v1/messages",
              FakeAnswer::json(200, R"({"id":"msg","type":"message","role":"assistant","model":"glm-5",
                  "content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn",
                  "usage":{"input_tokens":3,"output_tokens":1}})"));
  // "glm-5" is no Claude name, so it is offered under a Claude family name followed by a number
  // derived from the real id. The test computes the number with the program's own function instead
  // of fixing it.
  const std::string alias = "claude-sonnet-4-6-v" + clients::desktop_alias_number("glm-5");
  // The name sent is the alias with "[1m]" behind it, so the gateway has to take the suffix off
  // before it can look the alias up.
  EXPECT_EQ(post_messages(port, "/claude-desktop/v1/messages",
                          R"({"model":")" + alias + R"([1m]","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})"),
            200u);
  // back() on an empty list is undefined, so a request must have reached the fake first.
  ASSERT_FALSE(fake.requests().empty());
  auto sent = core::parse_json(fake.requests().back().body);
  ASSERT_TRUE(sent);
  // The upstream sees the real model id; neither the alias nor the suffix gets through.
  EXPECT_EQ(core::json_str(*sent, "model"), "glm-5");

  // Switched off: every file the synchronisation created goes, and its ledger.
  const json::value off = result_of(sync(program, "false"));
  // configPath is absent from this answer, as there is no profile left to point to.
  EXPECT_EQ(core::write_json(off), R"({"active":false,"detail":"","enabled":false,"modelCount":0,"supported":true})");
  EXPECT_FALSE(fs::exists(root / "desktop" / "Claude" / "claude_desktop_config.json"));
  for (const fs::path& path : {config(1), meta(), profile(), ledger()}) EXPECT_FALSE(fs::exists(path)) << path;
  auto ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(ClaudeDesktopProgram, UserFilesComeBackAndHandChangesAreKept) {
  const std::string user_config = R"({"deploymentMode":"1p","theme":"dark"})";
  const std::string user_meta = R"({"appliedId":"mine","entries":[{"id":"mine","name":"Mine"}]})";
  // One of the two configuration files and the profile list exist beforehand, the other
  // configuration file does not, so restoring and deleting are both covered.
  put(config(0), user_config);
  put(meta(), user_meta);
  RunningProgram program = start();
  EXPECT_EQ(result_of(sync(program, "true")).at("active"), json::value(true));
  EXPECT_TRUE(result_of(sync(program, "false")).is_object());
  // The text comes back exactly, including the old mode "1p" and the theme, which the
  // synchronisation has no use for.
  EXPECT_EQ(read_text(config(0)), user_config);
  EXPECT_EQ(read_text(meta()), user_meta);
  // What was absent before the switch is absent again.
  for (const fs::path& path : {config(1), profile(), ledger()}) EXPECT_FALSE(fs::exists(path)) << path;

  EXPECT_EQ(result_of(sync(program, "true")).at("active"), json::value(true));
  // The program wrote "3p" here, so "1p" can only be someone else's change, and giving the files
  // back would overwrite it.
  write_text(config(1), R"({"deploymentMode":"1p"})");
  const std::string ledger_before = read_text(ledger());
  const json::value refused = result_of(sync(program, "false"));
  // The answer is a result with a warning and not an error, because the user's choice to switch
  // off is still accepted.
  EXPECT_EQ(core::json_str(refused, "warning"), clients::msg::kDesktopModeChangedOutside);
  EXPECT_EQ(core::json_str(refused, "detail"), clients::msg::kDesktopModeChangedOutside);
  EXPECT_EQ(refused.at("enabled"), json::value(false));
  // The choice is saved although the files could not be given back.
  EXPECT_EQ(core::member_or_null(settings_of_desktop(), "syncEnabled"), json::value(false));
  // The ledger must survive the refusal unchanged; without it the user's original files could no
  // longer be restored.
  EXPECT_EQ(read_text(ledger()), ledger_before);

  // A text is not converted to a boolean. The refused request must also leave the saved switch at
  // false, which the next check reads from the file.
  EXPECT_EQ(core::json_str(sync(program, R"("true")"), "error"), operations::msg::kInvalidToggle);
  EXPECT_EQ(core::member_or_null(settings_of_desktop(), "syncEnabled"), json::value(false));
  auto ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(ClaudeDesktopProgram, ModelChangesAndAKilledGatewayRepointTheProfile) {
  RunningProgram program = start();
  // The one model is the sonnet role set up with the connection; this test writes no catalog.
  EXPECT_EQ(result_of(sync(program, "true")).at("modelCount"), json::value(1));
  // A new family model reaches Claude Desktop with Claude Code's roles.
  answer(program, R"({"method":"updateClaudeModels","args":[{"opus":"claude-opus-4-6"}]})");
  // sonnet and the new opus role make two, without the synchronisation having been switched off
  // and on.
  EXPECT_EQ(result_of(answer(program, R"({"method":"getClaudeDesktopSync","args":[]})")).at("modelCount"),
            json::value(2));

  const std::uint16_t port = test::start_traced_gateway(program);
  ASSERT_NE(port, 0);
  // SIGKILL cannot be caught, so the program gets no chance to take the gateway's address out of
  // the profile.
  program.send_signal(SIGKILL);
  // The killed process must be gone before the next program opens the same folder.
  program.wait();
  // This file is what the next start recovers from; without it the rest would prove nothing.
  ASSERT_TRUE(fs::exists(root / "gateway-recovery.json"));

  // The next start undoes the gateway's profile and writes the direct one.
  auto next = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                "{\"requestId\":1,\"method\":\"getClaudeDesktopSync\"}\n");
  EXPECT_EQ(next.exit_code, 0) << next.err;
  // The answer is looked up under the requestId that was sent, here 1. The synchronisation is
  // still active after the recovery.
  EXPECT_EQ(result_of(test::answers_of(next.out)[1]).at("active"), json::value(true));
  auto written = core::parse_json(read_text(profile()));
  ASSERT_TRUE(written);
  // The dead gateway's port is gone from the profile, which again names the connection's own
  // origin.
  EXPECT_EQ(core::json_str(*written, "inferenceGatewayBaseUrl"), "http://127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_FALSE(fs::exists(root / "gateway-recovery.json"));
}

// A commit of five changes that ended after the record and two files were written.
json::value interrupted_record(const std::vector<std::tuple<fs::path, json::value, json::value>>& changes) {
  // The list keeps the order of the changes, which is the order of the commit. A null "before"
  // stands for a file that did not exist.
  json::array list;
  for (const auto& [path, before, after] : changes) {
    list.push_back(json::object{{"after", after}, {"before", before}, {"path", path.string()}});
  }
  return json::object{{"changes", list}, {"version", 1}};
}

TEST_F(ClaudeDesktopProgram, AnInterruptedCommitIsRolledBackAtTheNextStart) {
  // The order gives the simulated stop its meaning: the ledger and the first configuration file
  // already hold their "after" text, the last three are still as before.
  const std::vector<std::tuple<fs::path, json::value, json::value>> changes{
      {ledger(), nullptr, R"({"writtenMode":"3p"})"},
      {config(0), R"({"deploymentMode":"1p"})", R"({"deploymentMode":"3p"})"},
      {config(1), nullptr, R"({"deploymentMode":"3p"})"},
      {meta(), "{}", R"({"appliedId":"x"})"},
      {profile(), nullptr, "{}"},
  };
  put(record(), core::write_json(interrupted_record(changes)));
  // These files put the folder into that half-done state. The second configuration file and the
  // profile are left out, as their "before" is null.
  put(ledger(), R"({"writtenMode":"3p"})");
  put(config(0), R"({"deploymentMode":"3p"})");
  put(meta(), "{}");

  auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                 "{\"requestId\":1,\"method\":\"getState\"}\n");
  EXPECT_EQ(first.exit_code, 0) << first.err;
  // A rollback that succeeds is no error to the user, so the state shows none.
  EXPECT_TRUE(core::member_or_null(result_of(test::answers_of(first.out)[1]), "lastError").is_null());
  EXPECT_FALSE(fs::exists(record()));
  // Undoing a change whose "before" is null means deleting the file; the first configuration file
  // gets its old text "1p" back instead.
  EXPECT_FALSE(fs::exists(ledger()));
  EXPECT_EQ(read_text(config(0)), R"({"deploymentMode":"1p"})");
  EXPECT_FALSE(fs::exists(config(1)));

  // Edited in between: the record stays and every later commit is refused.
  put(record(), core::write_json(interrupted_record(changes)));
  // "mine" matches neither the "before" nor the "after" of the record, so the program cannot tell
  // which text to keep and must leave the file alone.
  put(config(0), R"({"deploymentMode":"mine"})");
  auto second = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                  "{\"requestId\":1,\"method\":\"getState\"}\n"
                                  "{\"requestId\":2,\"method\":\"updateClaudeDesktopSync\",\"args\":[true]}\n");
  // An unfinished recovery does not stop the program: it starts, answers both requests and ends
  // normally.
  EXPECT_EQ(second.exit_code, 0) << second.err;
  auto answers = test::answers_of(second.out);
  // The start itself reports the edit it found, before a synchronisation is asked for.
  EXPECT_EQ(core::json_str(result_of(answers[1]), "lastError"), clients::msg::kDesktopEditedMeanwhile);
  // Switching on would begin a new commit over the one still pending, so it is turned down with a
  // warning.
  EXPECT_EQ(core::json_str(result_of(answers[2]), "warning"), clients::msg::kDesktopPendingRecovery);
  // The record has to stay for a later recovery, and the refused switch must not have written the
  // edited file.
  EXPECT_TRUE(fs::exists(record()));
  EXPECT_EQ(read_text(config(0)), R"({"deploymentMode":"mine"})");
}

}  // namespace
}  // namespace qv::app
