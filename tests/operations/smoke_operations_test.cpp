// The verification operations behind the main-window dispatcher: the one guard
// that hides them outside verification runs, the run's context as the command
// line gives it, requests through a gateway and to a local test service on real
// sockets, and the outside edit of the Codex configuration in a real folder.

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "core/folders.hpp"
#include "core/messages.hpp"
#include "operations/messages.hpp"
#include "operations/smoke_request_operations.hpp"
#include "operations/smoke_window_operations.hpp"
#include "operations/window_dispatcher.hpp"
#include "operations_fixture.hpp"
#include "support/fake_shell.hpp"
#include "support/fake_upstream.hpp"
#include "support/stand_in_gateway.hpp"

namespace qv::operations {
namespace {

namespace json = boost::json;
using testing::run_now;

// Runs the verification names through the main-window dispatcher. The smoke arms are missing until
// start_with adds them, so each test calls it before its first call; registries, core and shell
// are then shared by the calls of that test.
class SmokeOperations : public testing::OperationsTest {
 protected:
  // The arms as a run with exactly these arguments (after the program path) gives them.
  void start_with(std::vector<std::string> args) {
    // The command line expects the program path first, as the shared fixture also passes it, so
    // the given arguments start at index 1.
    args.insert(args.begin(), "qel-vask");
    const core::CommandLine line(args);
    // These switches decide which verification names exist in this run. The root switch is set
    // only when --vorna-root comes with a value.
    registries.verification = VerificationSwitches{.smoke = line.has("--smoke"),
                                                   .root = line.arg_value("--vorna-root").has_value(),
                                                   .provider_switch = line.has("--smoke-provider-switch")};
    add_smoke_window_arms(registries);
    // The request arms need the line itself, because the test service's address is given only
    // there, by --smoke-upstream.
    add_smoke_request_arms(registries, line);
  }

  // Blocks until the dispatcher has answered, so a test can look at the shell, the files and the
  // received requests right after it.
  OperationResult call(std::string name, json::array args = {}) {
    return run_now(vorna_rpc(registries, shell, "main", core, above, std::move(name), std::move(args)));
  }

  // Enough for the names that need the isolated folder, but without --smoke-provider-switch, so
  // the client exchange stays hidden unless a test adds it.
  std::vector<std::string> isolated() const { return {"--vorna-root", root().string(), "--smoke"}; }

  test::FakeShell shell;
};

TEST_F(SmokeOperations, OutsideAVerificationRunTheNamesDoNotExistExceptTheTraysRefusal) {
  // A hidden name gets the very answer of an unknown one, the unsupported message followed by the
  // name. smokeTrayAction alone has a refusal of its own.
  struct Case {
    std::vector<std::string> args;
    const char* name;
    json::array call_args;
    std::string error;  // empty: the arm answered
  } cases[] = {
      {{"--vorna-root", root().string()}, "smokeResizeWindow", {json::object{{"width", 1040}, {"height", 560}}},
       std::string(core::msg::kUnsupportedOperation) + "smokeResizeWindow"},
      {{"--vorna-root", root().string()}, "smokeTrayAction", {true}, msg::kIsolatedVerificationOnly},
      // "root" names also need the isolated folder; the client exchange its own switch.
      {{"--smoke"}, "smokeTrayReport", {}, std::string(core::msg::kUnsupportedOperation) + "smokeTrayReport"},
      {{"--smoke"}, "smokeContext", {}, ""},
      {isolated(), "smokeClientRequest", {"codex", "a"},
       std::string(core::msg::kUnsupportedOperation) + "smokeClientRequest"},
      {isolated(), "smokeTrayReport", {}, ""},
  };
  for (const auto& c : cases) {
    // Fresh tables drop the arms of the case before, so no arm made for other arguments can
    // answer. This also drops the settings and tracing arms of the shared fixture, which these
    // names do not need.
    registries = Registries();
    start_with(c.args);
    auto answer = call(c.name, c.call_args);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not read from an
      // answer that succeeded.
      EXPECT_TRUE(answer) << c.name << ": " << answer.error();
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), c.error) << c.name;
    }
  }
  // Neither the refusals nor the answers sent an event to a page.
  EXPECT_TRUE(shell.events.empty());
}

TEST_F(SmokeOperations, TheResourcesListTheStoresFiguresAndEveryWindow) {
  start_with({"--smoke"});
  auto without_root = call("smokeResources");
  ASSERT_FALSE(without_root);
  EXPECT_EQ(without_root.error(), std::string(core::msg::kUnsupportedOperation) + "smokeResources");
  registries = Registries();
  start_with(isolated());
  auto figures = call("smokeResources");
  ASSERT_TRUE(figures) << figures.error();
  // Objects compare regardless of key order but arrays do not, so the windows must come in just
  // this order. The store's figures are all zero because nothing has used this new core yet.
  EXPECT_EQ(*figures, json::parse(R"({"eventReceivers":0,"pageCacheFiles":0,"pageCacheBytes":0,
      "recordingSessions":0,"historyRunning":false,"windows":["main","tray-menu","dashboard"]})"));
}

TEST_F(SmokeOperations, TheContextReadsTheRunsSwitches) {
  struct Case {
    std::vector<std::string> extra;
    const char* expected;  // JSON, or the message
    bool refused;
  } cases[] = {
      {{"--smoke-duration-ms", "1500", "--smoke-physical"},
       R"({"upstream":null,"physical":true,"nativeOfficial":false,"performanceDurationMs":1500})", false},
      {{"--smoke-duration-ms", "1.5"},
       R"({"upstream":null,"physical":false,"nativeOfficial":false,"performanceDurationMs":null})", false},
      {{"--smoke-duration-ms", "-1", "--smoke-native-official"},
       R"({"upstream":null,"physical":false,"nativeOfficial":true,"performanceDurationMs":null})", false},
      {{"--smoke-upstream", "http://localhost:9/"},
       R"({"upstream":"http://localhost:9/","physical":false,"nativeOfficial":false,"performanceDurationMs":null})",
       false},
      {{"--smoke-upstream", "https://127.0.0.1:9"}, msg::kSmokeLocalOnly, true},
      {{"--smoke-upstream", "http://example.com"}, msg::kSmokeLocalOnly, true},
  };
  for (const auto& c : cases) {
    registries = Registries();
    auto args = isolated();
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    start_with(args);
    auto answer = call("smokeContext");
    // The expected text has two readings: the exact message when the case is refused, otherwise
    // JSON compared by value.
    if (c.refused) {
      ASSERT_FALSE(answer) << c.expected;
      EXPECT_EQ(answer.error(), c.expected);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, json::parse(c.expected));
    }
  }
}

TEST_F(SmokeOperations, TheClientExchangeAsksOnlyTheTestServiceAtTheLoopbackAddress) {
  test::FakeUpstream service;
  service.answer("POST", "/control/run/claude/b", test::FakeAnswer::json(200, R"({"ran":"claude-b"})"));
  service.answer("POST", "/control/run/codex/a", test::FakeAnswer::json(500, R"({"error":"no client"})"));
  const std::string address = "http://127.0.0.1:" + std::to_string(service.port());
  auto with_upstream = [&](const std::string& upstream) {
    registries = Registries();
    auto args = isolated();
    // Both are needed: the first switch makes smokeClientRequest exist, the second says where it
    // sends its request.
    args.insert(args.end(), {"--smoke-provider-switch", "--smoke-upstream", upstream});
    start_with(args);
  };

  with_upstream(address);
  // Client and variant become the last two parts of the path, so "claude" and "b" ask for
  // /control/run/claude/b, with an empty body.
  auto ran = call("smokeClientRequest", {"claude", "b"});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, json::parse(R"({"ran":"claude-b"})"));
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/control/run/claude/b");
  EXPECT_EQ(service.requests()[0].body, "");

  // Here a status of 500 is a failure that names the status, unlike smokeRequest, which hands back
  // whatever status the gateway gave.
  auto failed = call("smokeClientRequest", {"codex", "a"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("500"), std::string::npos) << failed.error();
  // One case has an unknown client and the other an unknown variant; both get the same message.
  for (const auto& [client, variant, error] : {std::tuple{"cursor", "a", msg::kInvalidLocalClientTest},
                                              std::tuple{"codex", "c", msg::kInvalidLocalClientTest}}) {
    auto refused = call("smokeClientRequest", {client, variant});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), error);
  }
  // A missing variant is told apart from an unknown one: it gets the message for a missing test
  // service.
  auto no_variant = call("smokeClientRequest", {"codex"});
  ASSERT_FALSE(no_variant);
  EXPECT_EQ(no_variant.error(), msg::kMissingTestService);

  // The same service by name is no loopback address, though the context takes it.
  with_upstream("http://localhost:" + std::to_string(service.port()));
  auto by_name = call("smokeClientRequest", {"codex", "b"});
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error(), msg::kClientTestLocalOnly);
  EXPECT_TRUE(call("smokeContext"));
  // Still the two requests for claude/b and codex/a: the refused calls never reached the service.
  EXPECT_EQ(service.requests().size(), 2u);
}

TEST_F(SmokeOperations, ARequestGoesThroughTheRunningGatewayWhileTheWindowIsHidden) {
  start_with(isolated());
  // The gateway is looked for before the window is touched, so a refusal hides nothing.
  auto idle = call("smokeRequest", {true});
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error(), msg::kGatewayNotRunning);
  EXPECT_TRUE(shell.hidden.empty());

  test::FakeUpstream gateway;
  gateway.answer("POST", "/v1/responses", test::FakeAnswer::sse({"data: one\n\n", "data: [DONE]\n\n"}));
  gateway.answer("POST", "/clients/opencode/v1/chat/completions", test::FakeAnswer::json(429, R"({"error":"busy"})"));
  {
    // The braces end the hold, so the core's lock is free again before the next call is
    // dispatched.
    core::CoreLock::Hold hold = run_now(core->lock());
    core->state_while_held(hold).running_gateway = std::make_shared<test::StandInGateway>(gateway.port());
  }

  // The plain argument true asks for the window to be hidden during the request. It is hidden
  // once, reported as not visible meanwhile, and visible again afterwards.
  auto hidden = call("smokeRequest", {true});
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_EQ(hidden->at("status"), json::value(200));
  // The two streamed events are joined into one text, in order and with their blank lines.
  EXPECT_EQ(hidden->at("body"), json::value("data: one\n\ndata: [DONE]\n\n"));
  EXPECT_EQ(hidden->at("visibleDuringRequest"), json::value(false));
  EXPECT_EQ(shell.hidden, std::vector<std::string>{"main"});
  EXPECT_TRUE(shell.window_view("main")->visible);
  ASSERT_EQ(gateway.requests().size(), 1u);
  EXPECT_EQ(json::parse(gateway.requests()[0].body),
            json::parse(R"({"model":"vorna-model","input":"isolated native WebKit smoke","stream":true})"));

  // A held tool turn of the chat client: the tool input wins; a status of 400 or more is no failure.
  auto chat = call("smokeRequest", {json::object{{"client", "opencode"}, {"hold", true}, {"toolResult", true}}});
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_EQ(chat->at("status"), json::value(429));
  EXPECT_EQ(chat->at("visibleDuringRequest"), json::value(true));
  ASSERT_EQ(gateway.requests().size(), 2u);
  const json::value body = json::parse(gateway.requests()[1].body);
  EXPECT_EQ(body.at("model"), json::value("gpt-4.1"));
  // The tool turn has three input items, and the tool's output is in the last one, index 2.
  EXPECT_EQ(body.at("input").as_array().size(), 3u);
  EXPECT_EQ(body.at("input").at(2).at("output"), json::value("isolated read-only result"));

  // The client is checked before anything is sent, so the gateway's count stays at two.
  auto other = call("smokeRequest", {json::object{{"client", "codex"}}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), msg::kInvalidTestClient);
  EXPECT_EQ(gateway.requests().size(), 2u);
}

TEST_F(SmokeOperations, AnOutsideEditChangesOnlyTheGatewaysBaseAddressOfCodex) {
  start_with(isolated());
  const std::filesystem::path config = core::codex_config_path(root(), true);
  std::filesystem::create_directories(config.parent_path());
  // Holds more than the gateway's own table, a top-level model and a profile, so that an edit
  // reaching too far shows up in the comparison at the end.
  const std::string before =
      "# the user's own notes\nmodel = \"gpt-5\"\nmodel_provider = \"qel_vask\"\n\n"
      "[model_providers.qel_vask]\nname = \"Qel Vask\"\nbase_url = \"http://127.0.0.1:40001/v1\"\n"
      "wire_api = \"responses\"\n\n[profiles.work]\nmodel = \"o3\"\n";
  test::write_text(config, before);

  auto stopped = call("smokeExternalClientConflict");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), msg::kIsolatedGatewayNotRunning);
  // Replaces the running gateway with one that reports the given takeover state. The hold ends
  // with the lambda, before the next call.
  auto set_gateway = [&](json::value takeover) {
    core::CoreLock::Hold hold = run_now(core->lock());
    core->state_while_held(hold).running_gateway = std::make_shared<test::StandInGateway>(40001, std::move(takeover));
  };
  set_gateway(json::object{{"codexManaged", true}, {"codexOfficial", true}});
  auto official = call("smokeExternalClientConflict");
  ASSERT_FALSE(official);
  EXPECT_EQ(official.error(), msg::kSyntheticNeedsCodexGateway);
  // Compared as raw text: a refused call leaves the file exactly as it was.
  EXPECT_EQ(test::read_text(config), before);

  set_gateway(json::object{{"codexManaged", true}, {"codexOfficial", false}});
  auto edited = call("smokeExternalClientConflict");
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(*edited, json::parse(R"({"codexConflict":true})"));

  toml::table expected = toml::parse(before);
  toml::table after = toml::parse(test::read_text(config));
  const auto base_url = after["model_providers"]["qel_vask"]["base_url"].value<std::string>();
  ASSERT_TRUE(base_url);
  // The top-level domain .invalid is reserved and never resolves, so the edited address differs
  // from the gateway's and leads to no real host.
  EXPECT_TRUE(base_url->starts_with("https://")) << *base_url;
  EXPECT_TRUE(base_url->ends_with(".invalid/v1")) << *base_url;
  // The new address is copied into the parsed original, so the tables are equal only if base_url
  // was the sole change: wire_api, both models and the profile must still match. Parsed tables
  // carry no comments or layout, so those are not compared.
  expected["model_providers"]["qel_vask"].as_table()->insert_or_assign("base_url", *base_url);
  EXPECT_EQ(after, expected);
}

}  // namespace
}  // namespace qv::operations
