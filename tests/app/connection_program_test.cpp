// The running program in isolated line mode: connections saved from the page's
// form, tracing switched on for the one selected for Codex with its requests
// reaching the connection's service, switched off, resumed after a restart, and
// the refusals that tell the user what to set up first.

#include <future>

#include <gtest/gtest.h>

#include "clients/messages.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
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

// The first line is the marker that is looked for again once tracing has been switched off, to
// show that the user's own text survived.
constexpr const char* kCodexBefore = "# my own settings\nmodel = \"gpt-mine\"\n";
constexpr const char* kResponse =
    R"({"id":"resp_1","object":"response","status":"completed","model":"m","output":[{"type":"message","id":"msg_1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"hello","annotations":[]}]}],"usage":{"input_tokens":3,"output_tokens":1,"total_tokens":4}})";

// Drives one run of the program with one JSON request per line in and one answer line out. A call
// blocks until the next line arrives, so answers are paired with requests by order and the
// requestId is not checked. That holds only while requests do not overlap.
class LineProgram {
 public:
  // Settings and client files lie under root, so a second LineProgram on the same root acts as a
  // restart of the first.
  explicit LineProgram(const fs::path& root) : program_(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}) {}

  // The answer's "result", or its "error" as a text.
  json::value call(const std::string& method, json::array args = {}) {
    // The increment comes first, so the ids of a run count up from 1.
    json::object request{{"requestId", ++sequence_}, {"method", method}, {"args", std::move(args)}};
    program_.write_input(core::write_json(json::value(std::move(request))) + "\n");
    // A missing or unreadable answer is turned into a text value, so the comparison in the test
    // fails and prints the cause instead of the helper crashing.
    auto line = program_.read_output_line(60s);
    if (!line) return json::value("no answer to " + method);
    auto answer = core::parse_json(*line);
    if (!answer) return json::value("no JSON: " + *line);
    // Refusals come back as plain strings and successes as the result value, which lets a test
    // compare either with one EXPECT_EQ.
    if (core::is_true(core::member(*answer, "ok"))) return core::member_or_null(*answer, "result");
    return json::value(core::json_str(*answer, "error"));
  }
  // Ends the conversation and waits for the exit. The tests edit or compare the files under root
  // only after this, when no process is left to write them.
  int finish() { return program_.wait().exit_code; }

 private:
  test::RunningProgram program_;
  std::int64_t sequence_ = 0;
};

// Carries no "id", so a save asks for a new connection and the program derives the id from the
// name. A test adds or removes fields on the returned object to build the odd cases.
json::object form(std::string name, std::string base_url) {
  return json::object{{"displayName", std::move(name)},
                      {"baseUrl", std::move(base_url)},
                      {"bearerToken", "k"},
                      {"adapter", "responses"},
                      {"codexModel", "m"}};
}

// Reads the id at the end of the array, which is the new connection only because a save appends.
// An absent or empty list gives an empty text, which no expected id equals.
std::string last_id(const json::value& view) {
  const json::array* connections = core::as_array(core::member(view, "connections"));
  return connections && !connections->empty() ? core::json_str(connections->back(), "id") : "";
}

// Edits the file directly, so it belongs between two runs. The whole "selected" object is
// replaced, which drops any choice stored for another client.
void select_for_codex(const fs::path& root, std::string_view id) {
  auto settings = core::parse_json(read_text(root / "settings.json"));
  // In this void helper a failed assertion leaves only the helper. The calling test goes on and
  // shows the failure as well.
  ASSERT_TRUE(settings);
  settings->as_object()["selected"] = json::object{{"codex", id}};
  write_text(root / "settings.json", core::write_json(*settings, core::JsonStyle::pretty));
}

std::uint16_t port_of(const json::value& snapshot) {
  const std::string base = core::json_str(snapshot, "localBaseUrl");
  const std::string prefix = "http://127.0.0.1:";
  return base.starts_with(prefix) ? static_cast<std::uint16_t>(std::stoi(base.substr(prefix.size()))) : 0;
}

// Four runs share one root, and what one run learns reaches the next only through the files there.
// The order of the blocks is therefore part of the test: save, refuse without a model, trace and
// stop, resume.
TEST(ConnectionProgram, SavedConnectionTracedForCodexAndResumedAfterARestart) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  const fs::path codex = root / "codex" / "config.toml";
  test::FakeUpstream fake;
  fake.answer("POST", "/v1/responses", test::FakeAnswer::json(200, kResponse));

  {
    LineProgram program(root);
    // The address is given with a trailing slash and must be stored without it, as the check of
    // "baseUrl" below shows.
    json::value view = program.call("saveProvider", {form("Fake", fake.url("/v1/"))});
    ASSERT_EQ(last_id(view), "Fake") << core::write_json(view);
    EXPECT_EQ(core::json_str(view.at("connections").as_array().back(), "baseUrl"), fake.url("/v1"));
    // The same display name a second time makes another connection with a "-2" suffix and leaves
    // the first one in place.
    EXPECT_EQ(last_id(program.call("saveProvider", {form("Fake", fake.url("/v1"))})), "Fake-2");
    // This name is not used as the id. The id is "provider-" and the first 12 hex digits of the
    // name's SHA-256, so it can be computed here.
    EXPECT_EQ(last_id(program.call("saveProvider", {form("OpenAI", fake.url("/v1"))})),
              "provider-" + core::sha256_hex("OpenAI").substr(0, 12));
    // A connection may be saved without a model for Codex. The second run selects this one and
    // finds the refusal there, at the switch.
    json::object modelless = form("NoModel", fake.url("/v1"));
    modelless.erase("codexModel");
    EXPECT_EQ(last_id(program.call("saveProvider", {modelless})), "NoModel");

    // The character takes three bytes in UTF-8, so the name has 81 characters in 243 bytes.
    std::string long_name;
    for (int i = 0; i < 81; ++i) long_name += "名";
    // A form may bring its own id, but one that starts like a subscription connection's is
    // refused.
    json::object impostor = form("Impostor", fake.url("/v1"));
    impostor["id"] = "subscription-x";
    EXPECT_EQ(program.call("saveProvider", {form(long_name, fake.url("/v1"))}),
              json::value(operations::msg::kInvalidConnectionName));
    EXPECT_EQ(program.call("saveProvider", {form("Query", fake.url("/v1?x=1"))}),
              json::value(operations::msg::kInvalidApiAddress));
    EXPECT_EQ(program.call("saveProvider", {impostor}), json::value(operations::msg::kInvalidConnectionId));

    // Saved but selected for no client: nothing to trace yet.
    EXPECT_EQ(program.call("toggleTracing", {true}), json::value(clients::msg::kNothingToRoute));
    EXPECT_EQ(program.finish(), 0);
  }

  write_text(codex, kCodexBefore);
  select_for_codex(root, "NoModel");
  {
    LineProgram program(root);
    EXPECT_EQ(program.call("toggleTracing", {true}), json::value(clients::msg::kChooseModelFirst));
    // The refusal has to come before any write, so the file is compared in full.
    EXPECT_EQ(read_text(codex), kCodexBefore);
    EXPECT_EQ(program.finish(), 0);
  }

  select_for_codex(root, "Fake");
  // Declared outside the block because the text is compared again after this run has ended and
  // once more after the resume.
  std::string direct;
  {
    LineProgram program(root);
    json::value on = program.call("toggleTracing", {true});
    ASSERT_EQ(on.at("tracingEnabled"), json::value(true)) << core::write_json(on);
    const std::uint16_t port = port_of(on);
    ASSERT_NE(port, 0) << core::write_json(on);
    const std::string toml = read_text(codex);
    EXPECT_NE(toml.find("base_url = \"http://127.0.0.1:" + std::to_string(port) + "/v1\""), std::string::npos)
        << toml;
    // The key is searched with its quotes, since a bare letter k would also match ordinary words
    // in the file.
    EXPECT_EQ(toml.find("\"k\""), std::string::npos) << toml;

    // The request carries no authorization of its own, so the "Bearer k" found at the service must
    // have been added by the gateway from the saved connection.
    auto reply = traces::test::dash_send(port, "POST", "/v1/responses", {{"content-type", "application/json"}},
                                         R"({"model":"m","input":"hi"})");
    EXPECT_EQ(reply.status, 200u) << reply.body;
    ASSERT_TRUE(fake.wait_for_requests(1, 10s));
    EXPECT_EQ(fake.requests().at(0).header("authorization"), "Bearer k");

    // Switched off, Codex keeps the direct setup the gateway's start gave it
    // before taking it over: the user's own lines, no gateway address, no key.
    json::value off = program.call("toggleTracing", {false});
    EXPECT_EQ(off.at("tracingEnabled"), json::value(false)) << core::write_json(off);
    direct = read_text(codex);
    EXPECT_NE(direct.find("# my own settings\n"), std::string::npos) << direct;
    EXPECT_EQ(direct.find(":" + std::to_string(port) + "/"), std::string::npos) << direct;
    EXPECT_EQ(direct.find("\"k\""), std::string::npos) << direct;
    // Tracing is on again when the run ends. Without this the next run would have nothing to
    // resume, and the comparison after the block would not exercise the restoring at exit.
    ASSERT_EQ(program.call("toggleTracing", {true}).at("tracingEnabled"), json::value(true));
    // The end of a line run stops the gateway without touching the choice.
    EXPECT_EQ(program.finish(), 0);
  }
  EXPECT_EQ(read_text(codex), direct);

  {
    LineProgram program(root);
    // No argument names a connection or a client: both come from what the earlier runs left under
    // root.
    json::value resumed = program.call("resumeTracing");
    EXPECT_EQ(core::member_or_null(resumed, "tracingEnabled"), json::value(true)) << core::write_json(resumed);
    // Only a difference is checked, which is enough to show that the resumed gateway has rewritten
    // the client's file.
    EXPECT_NE(read_text(codex), direct);
    // A connection in use by a client cannot be deleted. The refusal ends with the names of the
    // clients to switch first.
    EXPECT_EQ(program.call("deleteProvider", {"Fake"}),
              json::value(std::string(operations::msg::kSwitchClientsBeforeRemoval) + "ChatGPT / Codex"));
    EXPECT_EQ(program.finish(), 0);
  }
}

TEST(ConnectionProgram, AnUnforcedStopWaitsForRepliesInProgress) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  test::FakeUpstream fake;
  // The service withholds even the response head until the gate opens, so both replies stay in
  // progress for as long as the cases below need.
  fake.answer("POST", "/v1/responses",
              test::FakeAnswer::sse({"event: response.created\ndata: {\"type\":\"response.created\"}\n\n"})
                  .hold_head_until("finish"));
  // The helper reports trouble as a text, and an empty one means the folder is ready.
  ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, fake.url("/v1"), "sk-busy-0123456789"), "");

  LineProgram program(root);
  const std::uint16_t port = port_of(program.call("toggleTracing", {true}));
  ASSERT_NE(port, 0);
  // Blocks until the whole reply is in, which is why each call runs on its own thread.
  auto ask = [port] {
    return traces::test::dash_send(port, "POST", "/v1/responses", {{"content-type", "application/json"}},
                                   R"({"model":"gpt-4.1","input":"hi","stream":true})");
  };
  auto first = std::async(std::launch::async, ask);
  auto second = std::async(std::launch::async, ask);
  // Both requests must have reached the service before the first stop is tried, or the refusal
  // could count fewer than 2 replies.
  ASSERT_TRUE(fake.wait_for_requests(2, 10s));

  // The forced stop has to stay last, because after it no tracing is left for the others to be
  // refused on. The second argument forces only as a boolean: the text "true" is refused like a
  // missing one, and an empty list acts as an unforced stop.
  const struct {
    json::array args;
    json::value answer;  // a text: the refusal
  } cases[] = {
      {{false}, json::value("2 个回复正在生成或连接仍在使用。")},
      {{false, "true"}, json::value("2 个回复正在生成或连接仍在使用。")},
      {{}, json::value("2 个回复正在生成或连接仍在使用。")},
      {{false, true}, json::value(false)},
  };
  for (const auto& c : cases) {
    json::value answer = program.call("toggleTracing", c.args);
    if (c.answer.is_string()) {
      EXPECT_EQ(answer, c.answer) << core::write_json(c.args);
    } else {
      EXPECT_EQ(core::member_or_null(answer, "tracingEnabled"), c.answer) << core::write_json(answer);
    }
  }
  // The gate must open before the futures are read, or the wait could last as long as the service
  // holds its answers. The replies themselves are dropped, since the forced stop may have cut them
  // off.
  fake.open_gate("finish");
  (void)first.get();
  (void)second.get();
  // The refused stops and the forced one ran on the same settings; what counts is that the final
  // choice is stored as off.
  auto settings = core::parse_json(read_text(root / "settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ(core::member_or_null(*settings, "traceDesiredEnabled"), json::value(false));
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace qv::app
