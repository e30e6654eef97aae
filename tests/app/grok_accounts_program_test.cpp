// Grok accounts through the real program in isolated line mode: the fake Grok
// Build (qel-fake-grok) as the test command and a fake Grok service on 127.0.0.1
// as the test endpoint, also for model requests through the traced gateway.

#include <filesystem>
#include <string>

#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "gateway/messages.hpp"
#include "support/dashboard_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::read_text;
using test::write_text;

// The same id names the account's folder, its row in accounts.json and the connection's
// subscriptionAccountId. These three places have to agree, or the program cannot tie the login to
// the registration.
constexpr const char* kAccountId = "grok-0123456789abcdef0123456789abcdef0123";

using test::result_of;

// A data folder made the program's own by a first run, with one registration
// whose login lasts long enough to need no renewal.
struct GrokProgramFixture {
  // Members are initialised in the order they are declared: root is built from dir and home from
  // root, so the order of these lines matters.
  test::TempDir dir;
  // Only the temporary folder is made canonical, because canonical fails on a path that does not
  // exist and "run" is first created by the program.
  fs::path root = fs::canonical(dir.path()) / "run";
  fs::path home = root / "grok-accounts" / kAccountId;
  test::FakeUpstream upstream;

  // One getState request in line mode is enough for the program to set up root and end. The
  // account files are written only afterwards, with no program running. A failed first run is
  // reported with EXPECT, since gtest's ASSERT macros cannot be used in a constructor.
  GrokProgramFixture() {
    auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                   R"({"requestId":1,"method":"getState","args":[]})" "\n");
    EXPECT_EQ(first.exit_code, 0) << first.err;
    fs::create_directories(home);
    // The key here is what the tests later look for as "Bearer grok-key" in the requests that
    // reach the fake service.
    write_text(home / "auth.json",
               R"({"default":{"key":"grok-key","expires_at":"2099-01-01T00:00:00Z","email":"g@example.com"}})");
    write_text(home / "settings.json", "{}");
    write_text(root / "grok-accounts" / "accounts.json",
               std::string(R"([{"id":")") + kAccountId + R"(","label":"Grok-1","email":"g@example.com"}])");
  }

  // The Codex route served by a connection of the Grok account.
  void select_grok_connection() {
    // Call this before start(). It edits the file left by the first run and replaces two members,
    // so the other settings stay as the program wrote them.
    auto settings = core::parse_json(read_text(root / "settings.json")).value();
    // Neither the base URL nor the empty bearer token shows up in the requests: the account id
    // makes them go to the test endpoint with the key from auth.json.
    settings.as_object()["connections"] = json::array{json::object{{"id", "grok-connection"},
                                                                   {"displayName", "Grok"},
                                                                   {"baseUrl", "http://127.0.0.1:9/v1"},
                                                                   {"bearerToken", ""},
                                                                   {"subscriptionAccountId", kAccountId},
                                                                   {"adapter", "responses"},
                                                                   {"codexApiFormat", "responses"},
                                                                   {"codexModel", "grok-4"}}};
    settings.as_object()["selected"] = json::object{{"codex", "grok-connection"}, {"claude", nullptr}};
    write_text(root / "settings.json", core::write_json(settings, core::JsonStyle::pretty));
  }

  // The running program depends on the fixture's folder and fake service, so declare the fixture
  // first in a test; the program is then destroyed before it. Answers should be registered and
  // settings edited before this call.
  test::RunningProgram start() {
    return test::RunningProgram(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc", "--subscription-test-endpoint",
                                                  upstream.url("/"), "--subscription-test-grok-cli", QV_FAKE_GROK});
  }
};

// Returns a copy because callers pass the answer as a temporary, which is gone after the full
// expression.
json::value grok_row(const json::value& view) {
  if (const json::array* rows = core::as_array(core::member(result_of(view), "accounts"))) {
    for (const json::value& row : *rows) {
      if (core::json_str(row, "platform") == "grok") return row;
    }
  }
  // A missing accounts array or a list without a Grok row both end here and give a JSON null.
  return nullptr;
}

TEST(GrokAccountsProgram, UsageRecordsTheUnusedCreditShareWithGrokBuildsIdentity) {
  GrokProgramFixture fx;
  // The two end dates differ on purpose for the check of resetsAt below. The answer is registered
  // under the bare path, while the real request adds a query.
  fx.upstream.answer("GET", "/grok/v1/billing",
                     test::FakeAnswer::json(200, R"({"config":{"creditUsagePercent":35,)"
                                                 R"("currentPeriod":{"end":"2099-12-31T00:00:00Z"},)"
                                                 R"("billingPeriodEnd":"2099-06-01T00:00:00Z"}})"));
  auto program = fx.start();
  const json::value refreshed = ask(program, "refreshSubscriptionUsage", R"([{"platform":"grok"}])");
  EXPECT_EQ(core::member(refreshed, "error"), nullptr) << core::write_json(refreshed);
  const json::value row = grok_row(ask(program, "getSubscriptionAccounts", "[]"));
  // The service reports the used share and the view shows what is left: 100 - 35 = 65.
  EXPECT_EQ(core::as_number(core::at_path(row, {"quota", "remainingPercent"})), 65.0) << core::write_json(row);
  // 4102358400 is 2099-12-31T00:00:00Z, the end of currentPeriod; billingPeriodEnd, half a year
  // earlier, must not win.
  EXPECT_EQ(core::as_unsigned(core::at_path(row, {"quota", "resetsAt"})), 4102358400u);
  const auto requests = fx.upstream.requests();
  // Exactly one request: the login needed no renewal, and reading the accounts view did not ask
  // the service again. ASSERT is needed because the next line takes the first element.
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.target, "/grok/v1/billing?format=credits");
  EXPECT_EQ(request.header("authorization"), "Bearer grok-key");
  EXPECT_EQ(request.header("x-grok-client-version"), "0.9.12");
  EXPECT_EQ(request.header("x-grok-client-mode"), "headless");
  EXPECT_TRUE(request.header("user-agent").starts_with("grok-shell/0.9.12 (linux; ")) << request.header("user-agent");
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST(GrokAccountsProgram, SignOutDeletesOnlyTheLoginAndKeepsTheRow) {
  GrokProgramFixture fx;
  auto program = fx.start();
  // Checks the starting state, so that "signed-out" further down is known to come from the
  // sign-out and not from a login that was never accepted.
  EXPECT_EQ(core::json_str(grok_row(ask(program, "getSubscriptionAccounts", "[]")), "status"), "connected");
  const json::value answer = ask(program, "signOutSubscriptionAccount", std::string("[\"") + kAccountId + "\"]");
  // The sign-out succeeds and still carries a warning, which sits inside the result and not in an
  // error.
  EXPECT_EQ(core::json_str(result_of(answer), "warning"), accounts::msg::kGrokSignOutWarning)
      << core::write_json(answer);
  EXPECT_FALSE(fs::exists(fx.home / "auth.json"));
  // settings.json lies beside auth.json in the account's folder, so its unchanged text shows that
  // the folder was not removed as a whole.
  EXPECT_EQ(read_text(fx.home / "settings.json"), "{}");
  const json::value row = grok_row(ask(program, "getSubscriptionAccounts", "[]"));
  EXPECT_EQ(core::json_str(row, "status"), "signed-out") << core::write_json(row);
  // The label is found only in accounts.json, not in the deleted login, so the registration must
  // have survived.
  EXPECT_EQ(core::json_str(row, "label"), "Grok-1");
  EXPECT_EQ(program.wait().exit_code, 0);
}

// A rename reaches Grok's own registration list, which the view then shows.
TEST(GrokAccountsProgram, RenameWritesTheRegistrationList) {
  GrokProgramFixture fx;
  auto program = fx.start();
  // The label is sent with a space on each side; the checks below expect it stored and shown
  // without them.
  const json::value answer =
      ask(program, "renameSubscriptionAccount", std::string("[{\"accountId\":\"") + kAccountId + "\",\"label\":\" 工作 \"}]");
  EXPECT_EQ(core::member(answer, "error"), nullptr) << core::write_json(answer);
  // This is a plain text search, so it also relies on the list being written without a space after
  // the colon.
  EXPECT_NE(read_text(fx.root / "grok-accounts" / "accounts.json").find("\"label\":\"工作\""), std::string::npos);
  EXPECT_EQ(core::json_str(grok_row(ask(program, "getSubscriptionAccounts", "[]")), "label"), "工作");
  EXPECT_EQ(program.wait().exit_code, 0);
}

// What the Grok service answers: a call of the flat function that stands for the
// client's namespaced custom tool "apply_patch", as a stream.
std::string grok_call_stream() {
  // "arguments" is a string that itself holds JSON. The custom tool's free text is its "input"
  // member, which the gateway has to unwrap for the client.
  const std::string call =
      R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"fs__apply_patch",)"
      R"("arguments":"{\"input\":\"*** Begin Patch\"}","status":"completed"})";
  const std::string response =
      R"({"id":"resp_g1","object":"response","status":"completed","model":"grok-4","output":[)" + call +
      R"(],"usage":{"input_tokens":5,"output_tokens":3,"total_tokens":8}})";
  // The call appears twice, once as a finished item and once inside the completed response, so a
  // translation has to cover both places. The blank line after each data line ends that event.
  return "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_g1\","
         "\"object\":\"response\",\"status\":\"in_progress\",\"output\":[]}}\n\n"
         "event: response.output_item.done\ndata: {\"type\":\"response.output_item.done\",\"output_index\":0,"
         "\"item\":" + call + "}\n\n"
         "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":" + response + "}\n\n";
}

TEST(GrokAccountsProgram, GatewayRequestsOfferGrokFlatToolsAndTheClientGetsItsOwnToolsBack) {
  GrokProgramFixture fx;
  fx.select_grok_connection();
  // One registered answer serves both accepted requests below. It is a stream even for the client
  // that asks for a whole reply.
  fx.upstream.answer("POST", "/grok/v1/responses", test::FakeAnswer::sse({grok_call_stream()}));
  auto program = fx.start();
  const std::uint16_t gateway = test::start_traced_gateway(program);
  ASSERT_NE(gateway, 0);

  // Shared by the first two requests. The tool "apply_patch" in the namespace "fs" is the one that
  // becomes "fs__apply_patch" for the service.
  const std::string tools =
      R"("tools":[{"type":"web_search"},{"type":"namespace","name":"fs","tools":[)"
      R"({"type":"custom","name":"apply_patch","description":"Edit files"}]},{"type":"x_search"}])";
  const traces::test::Headers json_head{{"content-type", "application/json"}};
  // No "stream" member is sent, so the gateway must gather the service's events into a single JSON
  // body.
  const traces::test::DashReply whole = traces::test::dash_send(
      gateway, "POST", "/v1/responses", json_head,
      R"({"model":"grok-4",)" + tools +
          R"(,"input":[{"type":"additional_tools","tools":[{"type":"function","name":"lookup","parameters":{"type":"object"}}]},)"
          R"({"role":"user","content":"patch it"}]})");
  ASSERT_EQ(whole.status, 200u) << whole.body;
  const json::value answer = core::parse_json(whole.body).value();
  const json::value& item = answer.at("output").at(0);
  // The flat name is split back into namespace and name, and arguments {"input":"*** Begin Patch"}
  // becomes the plain input text. The comparison is on exact text, with the keys in sorted order.
  EXPECT_EQ(core::write_json(item),
            R"({"call_id":"call_1","id":"fc_1","input":"*** Begin Patch","name":"apply_patch","namespace":"fs",)"
            R"("status":"completed","type":"custom_tool_call"})");

  auto requests = fx.upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.header("authorization"), "Bearer grok-key");
  EXPECT_EQ(sent.header("x-grok-client-version"), "0.9.12");
  EXPECT_EQ(sent.header("x-grok-model-override"), "grok-4");
  const json::value body = core::parse_json(sent.body).value();
  std::vector<std::string> offered;
  for (const json::value& tool : body.at("tools").as_array()) {
    // Tools such as web_search have no name, so their entry ends with the colon.
    offered.push_back(core::json_str(tool, "type") + ":" + core::json_str(tool, "name"));
  }
  // Order counts here: the functions come first, then the service's own tools. "lookup" was moved
  // in from the additional_tools item of the input.
  EXPECT_EQ(offered, (std::vector<std::string>{"function:fs__apply_patch", "function:lookup", "web_search:",
                                                "x_search:"}));
  // The additional_tools item is gone from the input, since its tool is now offered in the tools
  // list.
  EXPECT_EQ(core::write_json(body.at("input")), R"([{"content":"patch it","role":"user"}])");
  // The service is asked for a stream although this client did not ask for one.
  EXPECT_EQ(body.at("stream"), json::value(true));

  // A streaming client resends the call with its result; the service sees them as a
  // function call and its output, and the client's stream carries its own tool again.
  const traces::test::DashReply streamed = traces::test::dash_send(
      gateway, "POST", "/v1/responses", json_head,
      R"({"model":"grok-4","stream":true,)" + tools +
          R"(,"input":[{"role":"user","content":"patch it"},)"
          R"({"type":"custom_tool_call","call_id":"call_0","name":"apply_patch","namespace":"fs","input":"*** Begin"},)"
          R"({"type":"custom_tool_call_output","call_id":"call_0","output":"done"}]})");
  ASSERT_EQ(streamed.status, 200u) << streamed.body;
  EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
  EXPECT_NE(streamed.body.find(R"("type":"custom_tool_call")"), std::string::npos) << streamed.body;
  // The flat name may not leak in any event, including the completed response that repeats the
  // call.
  EXPECT_EQ(streamed.body.find("fs__apply_patch"), std::string::npos) << streamed.body;
  requests = fx.upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Index 0 is the user's message, 1 the resent call and 2 its output.
  const json::value history = core::parse_json(requests[1].body).value().at("input");
  // The reverse of the translation above: input "*** Begin" is wrapped as {"input":"*** Begin"}
  // and stored as a string, and the namespace is joined into the name.
  EXPECT_EQ(core::write_json(history.at(1)),
            R"({"arguments":"{\"input\":\"*** Begin\"}","call_id":"call_0","name":"fs__apply_patch","type":"function_call"})");
  EXPECT_EQ(core::json_str(history.at(2), "type"), "function_call_output");

  // A tool the service cannot take never leaves the gateway.
  const traces::test::DashReply refused = traces::test::dash_send(
      gateway, "POST", "/v1/responses", json_head,
      R"({"model":"grok-4","input":"hi","tools":[{"type":"computer_use_preview","display_width":800}]})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(core::json_str(core::member_or_null(core::parse_json(refused.body).value(), "error"), "message"),
            std::string(gateway::msg::kGrokToolTypeUnsupported) + "computer_use_preview")
      << refused.body;
  // Still the two earlier requests, so the refusal was made without asking the service.
  EXPECT_EQ(fx.upstream.requests().size(), 2u);
  EXPECT_EQ(program.wait().exit_code, 0);
}

}  // namespace
}  // namespace qv::app
