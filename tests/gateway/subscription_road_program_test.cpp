// The running program serves requests over a subscription connection: accounts
// A and B of the Vault, a fake service as the subscription test endpoint, and a
// provider connection as the fallback of service switching.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "gateway_harness.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::gateway::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using qv::test::FakeAnswer;
using qv::test::FakeUpstream;

const std::vector<std::pair<std::string, std::string>> kJson{{"content-type", "application/json"}};

// The access token is what the fake service later sees after "Bearer ", so tests tell the accounts
// apart by it. The other fields are derived from the id where they need to differ.
json::object vault_account(const std::string& id, const std::string& label, const std::string& token) {
  return json::object{{"id", id},        {"label", label},         {"subject", "sub-" + id}, {"email", id + "@example.com"},
                      {"clientId", "c"}, {"access", token},        {"refresh", "refresh-" + id},
                      {"idToken", ""},   {"scopes", json::array{}}, {"expires", 4'000'000'000}};
}

// One server-sent event, closed by the blank line that separates events. The id goes into the JSON
// unescaped, so it must not hold quotes or backslashes.
std::string created(const std::string& id) {
  return "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"" + id +
         "\",\"object\":\"response\",\"status\":\"in_progress\",\"output\":[]}}\n\n";
}

// The closing event carries the full output and a usage that adds up: 3 input and 2 output tokens
// make 5. Like the id, the text is inserted unescaped.
std::string completed(const std::string& id, const std::string& text) {
  return "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"" + id +
         "\",\"object\":\"response\",\"status\":\"completed\",\"model\":\"gpt-5.1\",\"output\":[{\"type\":\"message\","
         "\"id\":\"m1\",\"role\":\"assistant\",\"status\":\"completed\",\"content\":[{\"type\":\"output_text\",\"text\":\"" +
         text +
         "\",\"annotations\":[]}]}],\"usage\":{\"input_tokens\":3,\"input_tokens_details\":{\"cached_tokens\":0},"
         "\"output_tokens\":2,\"output_tokens_details\":{\"reasoning_tokens\":0},\"total_tokens\":5}}}\n\n";
}

// Both events carry the same id, which a later request can name as previous_response_id.
FakeAnswer answered_by(const std::string& id, const std::string& text) {
  return FakeAnswer::sse({created(id), completed(id, text)});
}

// A data folder with accounts A ("Alpha") and B ("Beta"), a subscription
// connection of A selected for Codex and Claude Code, and a provider connection.
struct RoadProgram {
  // Must stay above root, which is built from it: members are initialised in the order of their
  // declaration.
  qv::test::TempDir dir;
  std::filesystem::path root = dir / "run";
  // Two separate fakes, so a test can count the calls to the subscription and to the fallback
  // independently.
  FakeUpstream service;
  FakeUpstream provider;

  // Lays out the whole data folder before a program runs. prepare_data_folder has to go first,
  // because the settings.json read and extended below comes from it. A non-empty switching is JSON
  // text stored as the serviceSwitching setting; text that does not parse makes value() throw.
  explicit RoadProgram(const std::string& switching = "") {
    EXPECT_EQ(qv::test::prepare_data_folder(QV_PROGRAM_PATH, root, provider.url("/v1"), "sk-provider-0123456789"), "");
    json::object vault{{"hostId", "host"},
                       {"accounts", json::array{vault_account("acct-a", "Alpha", "token-a"),
                                                vault_account("acct-b", "Beta", "token-b")}}};
    qv::test::write_text(root / "subscription-accounts.json", core::write_json(vault));
    auto settings = core::parse_json(qv::test::read_text(root / "settings.json")).value();
    json::array& connections = settings.at("connections").as_array();
    // Entry 0 is the provider connection, which the switching tests address as c1. Its model
    // differs from the gpt-5.1 that clients ask for, so a test can see the model being replaced
    // when a request moves here.
    connections.at(0).as_object()["codexModel"] = "provider-model";
    connections.at(0).as_object()["displayName"] = "Provider";
    connections.emplace_back(json::object{{"id", "sub-a"},
                                          {"displayName", "Alpha subscription"},
                                          {"baseUrl", service.url("/v1")},
                                          {"subscriptionAccountId", "acct-a"},
                                          {"adapter", "responses"},
                                          {"codexApiFormat", "responses"},
                                          {"codexModel", "gpt-5.1"}});
    // Both clients select sub-a, so Responses and Messages requests alike take the subscription.
    settings.at("selected") = json::object{{"codex", "sub-a"}, {"claude", "sub-a"}};
    // Adding a key can move the object's members in memory, so the connections reference above
    // must not be used after this.
    if (!switching.empty()) settings.as_object()["serviceSwitching"] = core::parse_json(switching).value();
    qv::test::write_text(root / "settings.json", core::write_json(settings, core::JsonStyle::pretty));
  }

  // Starts the program with its subscription traffic directed at the fake service, and sets port
  // as a side effect. Tests put extra files and answers in place before calling it. They hold the
  // result in a local declared after the fixture, so the program is destroyed before the fakes and
  // the folder.
  std::unique_ptr<qv::test::RunningProgram> start() {
    auto program = std::make_unique<qv::test::RunningProgram>(
        QV_PROGRAM_PATH,
        std::vector<std::string>{"--vorna-root", root.string(), "--rpc", "--subscription-test-endpoint", service.url("/")});
    port = qv::test::start_traced_gateway(*program);
    EXPECT_NE(port, 0);
    return program;
  }

  // One line-mode request; its answer (skipping lines that answer something else).
  json::value ask(qv::test::RunningProgram& program, const std::string& method, const std::string& args) {
    // The method and args go into the line as they are: args must be the text of a JSON array, and
    // neither may contain a line break, since one line is one request.
    const std::int64_t id = ++next_id;
    program.write_input(R"({"requestId":)" + std::to_string(id) + R"(,"method":")" + method + R"(","args":)" + args +
                        "}\n");
    // Bounded on both sides: at most 50 lines, and up to 20 s for each. A missing line ends the
    // search at once.
    for (int lines = 0; lines < 50; ++lines) {
      auto line = program.read_output_line(20s);
      if (!line) break;
      auto parsed = core::parse_json(*line);
      if (parsed && core::as_count(core::member(*parsed, "requestId")) == static_cast<std::uint64_t>(id)) return *parsed;
    }
    // This becomes a JSON null, on which at("result") throws, so a lost answer cannot pass for an
    // empty one.
    return nullptr;
  }

  // A snapshot in recorded order, limited to model calls; requests to other targets do not disturb
  // the counts. Call it again after sending more.
  std::vector<qv::test::RecordedRequest> model_calls() const {
    std::vector<qv::test::RecordedRequest> out;
    for (auto& request : service.requests()) {
      if (request.target == "/v1/responses") out.push_back(request);
    }
    return out;
  }

  std::uint16_t port = 0;
  // Raised before use, so the first request from ask carries 101 and no id repeats within a
  // fixture.
  std::int64_t next_id = 100;
};

// A given header list replaces the default one whole, so a caller that adds a header must repeat
// content-type.
Reply post_responses(std::uint16_t port, const std::string& body,
                     std::vector<std::pair<std::string, std::string>> headers = kJson) {
  return send(port, "POST", "/v1/responses", body, std::move(headers));
}

// The pointer leads into view and is valid only while view lives, so callers keep the answer in a
// local. A null result means no row has this id.
const json::object* account_row(const json::value& view, std::string_view id) {
  for (const json::value& row : view.at("result").at("accounts").as_array()) {
    if (row.at("id") == json::value(id)) return &row.as_object();
  }
  return nullptr;
}

TEST(SubscriptionRoad, StreamedRequestsGoOutWithTheAccountsTokenAsUnstoredStreams) {
  RoadProgram fixture;
  // The fake sends the created event, then holds the rest until the gate named "rest" opens. A
  // gateway that collected the whole answer before passing it on could not deliver the first event
  // in time.
  fixture.service.answer("POST", "/v1/responses",
                         FakeAnswer::sse({created("resp_1")}).wait_for("rest").chunk(completed("resp_1", "hello")));
  auto program = fixture.start();

  Streamed streamed = stream_through(fixture.port, fixture.service, "/v1/responses",
                                     R"({"model":"gpt-5.1","input":"hi","stream":true,"store":true})",
                                     "response.created", "rest");
  EXPECT_EQ(streamed.status, 200u);
  EXPECT_TRUE(streamed.marker_before_gate) << "the first event waited for the end of the answer";
  // The client's stream must equal the upstream events byte for byte, with nothing added or
  // rewritten.
  EXPECT_EQ(streamed.whole, created("resp_1") + completed("resp_1", "hello"));
  auto calls = fixture.model_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("authorization"), "Bearer token-a");
  // The client asked for store true, yet the request to the account must say false.
  auto sent = core::parse_json(calls[0].body).value();
  EXPECT_EQ(sent.at("store"), json::value(false));
  EXPECT_EQ(sent.at("stream"), json::value(true));

  // A Messages client over the same account gets a Messages stream.
  fixture.service.answer("POST", "/v1/responses", answered_by("resp_2", "hi there"));
  // Upstream still answers with Responses events, so the text has to survive a conversion: "hi
  // there" must appear in a body that also has the Messages start and stop events.
  Reply messages = send(fixture.port, "POST", "/v1/messages",
                        R"({"model":"gpt-5.1","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})",
                        kJson);
  EXPECT_EQ(messages.status, 200u) << messages.body;
  EXPECT_NE(messages.body.find("event: message_start"), std::string::npos) << messages.body;
  EXPECT_NE(messages.body.find("hi there"), std::string::npos) << messages.body;
  EXPECT_NE(messages.body.find("event: message_stop"), std::string::npos) << messages.body;
  // An exit code of 0 shows that the program also ended normally after serving.
  EXPECT_EQ(program->wait().exit_code, 0);
}

TEST(SubscriptionRoad, UsedUpQuotaMovesToTheNextAccountWithTheSameBody) {
  RoadProgram fixture;
  const std::string quota = R"({"error":{"code":"insufficient_quota","message":"quota"}})";
  // Tied to A's token, so only A reports a used-up quota; B falls through to the general answer
  // below.
  fixture.service.answer_when("POST", "/v1/responses", "authorization", "Bearer token-a", FakeAnswer::json(429, quota));
  fixture.service.answer("POST", "/v1/responses", answered_by("resp_b", "from beta"));
  auto program = fixture.start();

  Reply reply = post_responses(fixture.port, R"({"model":"gpt-5.1","input":"hi","stream":true})");
  EXPECT_EQ(reply.status, 200u) << reply.body;
  EXPECT_NE(reply.body.find("from beta"), std::string::npos);
  auto calls = fixture.model_calls();
  // One client request makes two calls, A and then B. This is asserted because both entries are
  // indexed next.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("authorization"), "Bearer token-a");
  EXPECT_EQ(calls[1].header("authorization"), "Bearer token-b");
  // Only the token may change between the attempts; the body must be repeated exactly.
  EXPECT_EQ(calls[0].body, calls[1].body);

  json::value notices = fixture.ask(*program, "getSubscriptionNotices", "[]");
  ASSERT_TRUE(notices.is_object()) << core::write_json(notices);
  ASSERT_EQ(notices.at("result").as_array().size(), 1u) << core::write_json(notices);
  // The notice names the new account by its label from the Vault, not by its id.
  EXPECT_EQ(notices.at("result").at(0).at("message"), json::value("订阅账号已切换到 Beta"));
  json::value view = fixture.ask(*program, "getSubscriptionAccounts", "[]");
  // The refusal also has a lasting effect: A is now listed as used up.
  const json::object* alpha = account_row(view, "acct-a");
  ASSERT_NE(alpha, nullptr) << core::write_json(view);
  EXPECT_EQ(alpha->at("routingStatus"), json::value("额度已用完"));

  EXPECT_EQ(program->wait().exit_code, 0);
}

TEST(SubscriptionRoad, AnswerIdsKeepTheirConversationOnTheirAccount) {
  RoadProgram fixture;
  // Written before the start. Under the balanced strategy, two fresh requests are expected to land
  // on different accounts.
  qv::test::write_text(fixture.root / "subscription-routing.json", R"({"chatgpt":{"strategy":"balanced"}})");
  // Each account hands out its own answer id, so the id alone tells which account owns a
  // conversation.
  fixture.service.answer_when("POST", "/v1/responses", "authorization", "Bearer token-a", answered_by("resp_a", "alpha"));
  fixture.service.answer_when("POST", "/v1/responses", "authorization", "Bearer token-b", answered_by("resp_b", "beta"));
  auto program = fixture.start();

  for (int turn = 0; turn < 2; ++turn) {
    EXPECT_EQ(post_responses(fixture.port, R"({"model":"gpt-5.1","input":"hi","stream":true})").status, 200u);
  }
  auto first = fixture.model_calls();
  ASSERT_EQ(first.size(), 2u);
  // Without this the rest would prove nothing: if one account had served both turns, one of the
  // two ids below would never have been given out.
  ASSERT_NE(first[0].header("authorization"), first[1].header("authorization")) << "balanced routing used one account";
  // The ids alternate, so a gateway that merely stayed on the account it used last would fail at
  // the second id at the latest.
  for (const char* id : {"resp_b", "resp_a", "resp_b"}) {
    EXPECT_EQ(post_responses(fixture.port, std::string(R"({"model":"gpt-5.1","input":"on","previous_response_id":")") +
                                               id + "\"}")
                  .status,
              200u);
    const std::string expected = std::string(id) == "resp_b" ? "Bearer token-b" : "Bearer token-a";
    // The last recorded call belongs to the request just answered, because post_responses returns
    // only after its reply.
    EXPECT_EQ(fixture.model_calls().back().header("authorization"), expected) << id;
  }
  EXPECT_EQ(program->wait().exit_code, 0);
}

TEST(SubscriptionRoad, UnrelatedRefusalGoesBackWithoutTryingTheNextAccount) {
  RoadProgram fixture;
  // This refusal concerns neither quota, sign-in nor a missing model, so it gives no reason to try
  // another account.
  fixture.service.answer_when("POST", "/v1/responses", "authorization", "Bearer token-a",
                              FakeAnswer::json(403, R"({"error":{"code":"forbidden","message":"no"}})"));
  // B would succeed if asked, so a wrong retry would show up as status 200 and a second call.
  fixture.service.answer("POST", "/v1/responses", answered_by("resp_b", "from beta"));
  auto program = fixture.start();

  Reply refused = post_responses(fixture.port, R"({"model":"gpt-5.1","input":"hi"})");
  EXPECT_EQ(refused.status, 403u);
  // The client receives the account's own error text unchanged.
  EXPECT_EQ(refused.body, R"({"error":{"code":"forbidden","message":"no"}})");
  EXPECT_EQ(fixture.model_calls().size(), 1u) << "B was tried after an unrelated refusal";
  EXPECT_EQ(program->wait().exit_code, 0);
}

TEST(SubscriptionRoad, MissingModelMovesToTheNextAccountAndTheNextRequestSkipsIt) {
  RoadProgram fixture;
  // Only A lacks the model; B answers the same request.
  fixture.service.answer_when("POST", "/v1/responses", "authorization", "Bearer token-a",
                              FakeAnswer::json(404, R"({"error":{"code":"model_not_found"}})"));
  fixture.service.answer("POST", "/v1/responses", answered_by("resp_b", "from beta"));
  auto program = fixture.start();

  EXPECT_EQ(post_responses(fixture.port, R"({"model":"gpt-5.1","input":"hi","stream":true})").status, 200u);
  // The first request costs two calls: A's 404, then B's answer.
  EXPECT_EQ(fixture.model_calls().size(), 2u);
  EXPECT_EQ(post_responses(fixture.port, R"({"model":"gpt-5.1","input":"again","stream":true})").status, 200u);
  auto calls = fixture.model_calls();
  // Two calls from the first request and one from the second make 3. A fourth would mean that A
  // was asked again for a model it had already refused.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].header("authorization"), "Bearer token-b");
  EXPECT_EQ(program->wait().exit_code, 0);
}

TEST(SubscriptionRoad, QuotaErrorInsideAStreamCoolsTheAccountWhileTheClientGetsTheStream) {
  RoadProgram fixture;
  const std::string failed =
      "event: response.failed\ndata: {\"type\":\"response.failed\",\"response\":{\"id\":\"resp_f\",\"object\":"
      "\"response\",\"status\":\"failed\",\"error\":{\"code\":\"usage_limit_reached\",\"message\":\"limit\"}}}\n\n";
  // The status is already 200 when the failure arrives as an event, so the quota error can only be
  // found by reading the stream while it passes through.
  fixture.service.answer("POST", "/v1/responses", FakeAnswer::sse({created("resp_f"), failed}));
  auto program = fixture.start();

  Reply reply = post_responses(fixture.port, R"({"model":"gpt-5.1","input":"hi","stream":true})");
  EXPECT_EQ(reply.status, 200u);
  // The client gets the failure event as it came, with no second answer joined to it.
  EXPECT_EQ(reply.body, created("resp_f") + failed);
  json::value view = fixture.ask(*program, "getSubscriptionAccounts", "[]");
  const json::object* alpha = account_row(view, "acct-a");
  ASSERT_NE(alpha, nullptr) << core::write_json(view);
  // The same status as after a plain 429, so an error inside the stream counts against the account
  // in the same way.
  EXPECT_EQ(alpha->at("routingStatus"), json::value("额度已用完"));
  EXPECT_EQ(program->wait().exit_code, 0);
}

TEST(SubscriptionRoad, MessagesClientsGetEveryGatewayRefusalInTheirOwnShape) {
  RoadProgram fixture;
  // Every account refuses with a sign-in failure: the last refusal goes back as it came,
  // and once both are cooled down the gateway's own refusal speaks Messages.
  fixture.service.answer("POST", "/v1/responses", FakeAnswer::json(401, R"({"error":{"message":"expired"}})"));
  auto program = fixture.start();

  const std::string body = R"({"model":"gpt-5.1","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
  Reply last = send(fixture.port, "POST", "/v1/messages", body, kJson);
  EXPECT_EQ(last.status, 401u);
  // The last account's refusal keeps its original body, even though it is not in the Messages
  // shape.
  EXPECT_EQ(last.body, R"({"error":{"message":"expired"}})");
  // A and B were each asked once for the single client request.
  EXPECT_EQ(fixture.model_calls().size(), 2u);

  Reply none = send(fixture.port, "POST", "/v1/messages", body, kJson);
  EXPECT_EQ(none.status, 503u);
  // This text comes from the gateway itself, so it has to be wrapped in the form that the Messages
  // client expects.
  EXPECT_EQ(none.body, error_body("anthropic-messages", "此订阅暂无可用账号，请检查登录和套餐用量"));
  // The same sentence in the other shape: the form follows the client's endpoint, not the
  // connection behind it.
  Reply codex = post_responses(fixture.port, R"({"model":"gpt-5.1","input":"hi"})");
  EXPECT_EQ(codex.body, error_body("responses", "此订阅暂无可用账号，请检查登录和套餐用量"));
  EXPECT_EQ(program->wait().exit_code, 0);
}

TEST(ServiceSwitchingRoad, ExhaustedSubscriptionSwitchesToTheProviderAndRemembersIt) {
  // The order matters: the subscription comes first and c1, the provider connection, is the
  // fallback.
  RoadProgram fixture(R"({"codex":{"enabled":true,"providerIds":["sub-a","c1"]}})");
  const std::string quota = R"({"error":{"code":"insufficient_quota","message":"quota"}})";
  // Not tied to a token, so A and B both run out and the subscription as a whole has nothing left
  // to offer.
  fixture.service.answer("POST", "/v1/responses", FakeAnswer::json(429, quota));
  fixture.provider.answer("POST", "/v1/responses",
                          FakeAnswer::json(200, R"({"id":"resp_p","object":"response","status":"completed",
                              "output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"provider"}]}],
                              "usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}})"));
  auto program = fixture.start();

  // The session_id header gives the conversation a key, under which the switch can be remembered.
  Reply reply = post_responses(fixture.port, R"({"model":"gpt-5.1","input":"hi"})",
                               {{"content-type", "application/json"}, {"session_id", "conv-1"}});
  EXPECT_EQ(reply.status, 200u) << reply.body;
  EXPECT_NE(reply.body.find("provider"), std::string::npos);
  ASSERT_EQ(fixture.provider.requests().size(), 1u);
  // The provider is asked for its own configured model, not for the gpt-5.1 in the client's body.
  EXPECT_EQ(core::parse_json(fixture.provider.requests()[0].body).value().at("model"), json::value("provider-model"));
  EXPECT_EQ(fixture.model_calls().size(), 2u) << "both accounts were tried first";

  auto runtime = core::parse_json(qv::test::read_text(fixture.root / "service-switching-runtime.json")).value();
  // One entry although two accounts refused: the block is on the service, not on each account.
  EXPECT_EQ(runtime.at("blocked").as_object().size(), 1u) << core::write_json(runtime);
  // The size must be certain before begin() is dereferenced below. Only the remembered provider is
  // compared, not the key it is stored under.
  ASSERT_EQ(runtime.at("affinity").as_object().size(), 1u) << core::write_json(runtime);
  EXPECT_EQ(runtime.at("affinity").as_object().begin()->value().at("provider"), json::value("c1"));
  json::value notices = fixture.ask(*program, "getSubscriptionNotices", "[]");
  bool switched = false;
  // All notices are searched, because moving between the accounts can leave notices of its own
  // beside this one.
  for (const auto& notice : notices.at("result").as_array()) {
    switched = switched || notice.at("message") == json::value("额度用尽，已切换到 Provider");
  }
  EXPECT_TRUE(switched) << core::write_json(notices);

  // A WebSocket session cannot move between services.
  Reply upgrade = send(fixture.port, "GET", "/v1/responses", "",
                       {{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-version", "13"},
                        {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  // Status 426 turns the upgrade down, and the body tells the client to go on with the same
  // conversation over HTTP.
  EXPECT_EQ(upgrade.status, 426u);
  EXPECT_EQ(upgrade.body, error_body("responses", "自动切换使用 HTTP 流式传输，请继续同一会话"));

  // The blocked subscription is skipped at once for the next request.
  EXPECT_EQ(post_responses(fixture.port, R"({"model":"gpt-5.1","input":"again"})").status, 200u);
  // Still 2, as before, while the provider's count rises from 1 to 2. This request carries no
  // session_id, so the skip comes from the block and not from the remembered conversation.
  EXPECT_EQ(fixture.model_calls().size(), 2u);
  EXPECT_EQ(fixture.provider.requests().size(), 2u);
  EXPECT_EQ(program->wait().exit_code, 0);
}

TEST(ServiceSwitchingRoad, SettingTheOrderChecksClientAndServices) {
  // The stored order starts with "gone", an id that belongs to no connection. The accepted order
  // further down depends on it.
  RoadProgram fixture(R"({"codex":{"enabled":false,"providerIds":["gone"]}})");
  auto program = fixture.start();
  // Takes the error text out of an answer, so each refusal below can be compared with its exact
  // message.
  auto error_of = [](const json::value& answer) { return core::json_str(answer, "error"); };
  // c1 exists, so it is the repetition that gets this order refused.
  EXPECT_EQ(error_of(fixture.ask(*program, "setServiceSwitching",
                                 R"([{"client":"codex","policy":{"enabled":true,"providerIds":["c1","c1"]}}])")),
            "服务不存在或顺序包含重复项，请刷新配置");
  // Client names are matched by exact case: "Codex" is refused where "codex" is accepted.
  EXPECT_EQ(error_of(fixture.ask(*program, "setServiceSwitching",
                                 R"([{"client":"Codex","policy":{"enabled":true,"providerIds":["c1"]}}])")),
            "无效客户端");
  // An unknown id that is not in the stored order is refused, with the same message as a repeated
  // one.
  EXPECT_EQ(error_of(fixture.ask(*program, "setServiceSwitching",
                                 R"([{"client":"codex","policy":{"enabled":true,"providerIds":["nowhere"]}}])")),
            "服务不存在或顺序包含重复项，请刷新配置");
  // "gone" is as unknown as "nowhere", but it passes because the stored order already holds it.
  // That also needs the refused calls above to have left the stored order alone.
  json::value kept = fixture.ask(*program, "setServiceSwitching",
                                 R"([{"client":"codex","policy":{"enabled":true,"providerIds":["gone","c1"]}}])");
  ASSERT_TRUE(core::member(kept, "result")) << core::write_json(kept);
  // The order comes back as given, with the missing service still in first place.
  EXPECT_EQ(kept.at("result").at("codex").at("providerIds"), (json::array{"gone", "c1"}));
  json::value read = fixture.ask(*program, "getServiceSwitching", "[]");
  EXPECT_EQ(read.at("result"), kept.at("result"));
  auto settings = core::parse_json(qv::test::read_text(fixture.root / "settings.json")).value();
  // The change must also reach settings.json, in the same form as the answer, and not just the
  // running program.
  EXPECT_EQ(settings.at("serviceSwitching"), kept.at("result"));
  EXPECT_EQ(program->wait().exit_code, 0);
}

}  // namespace
}  // namespace qv::gateway::test
