// The connection test: the request it sends per protocol, how it reads the
// answer, and what it does against a real service on 127.0.0.1 (credentials,
// limits, failures, and the retired-model records it keeps).

#include "clients/connection_test.hpp"

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "catalog/retired_models.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeUpstream;

// Drives one coroutine to its end on an io_context of its own. run() returns when no work is left,
// so the future is ready by the time get() is called; an exception thrown in the coroutine comes
// out of get() and fails the test.
template <typename T>
T run(net::Awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// A missing header reads as "-", so presence and absence can both be checked with one string
// comparison.
std::string header_of(const net::HttpRequest& request, std::string_view name) {
  return std::string(net::find_header(request.headers, name).value_or("-"));
}

TEST(ConnectionTestRequest, PathBodyAndHeadersFollowTheProtocol) {
  struct Case {
    std::string protocol, base;
    std::optional<std::string> model;
    std::string method, url, body_key;
  };
  // A base that already ends in the protocol's path is not extended twice. For anthropic-messages,
  // a last segment of "v" plus digits counts as a version: "/v12/" gives "/v12/messages", while
  // "/api" and a bare "/v" get "/v1/messages" added. Gemini puts the model into the path as one
  // escaped segment, so "a/b" becomes "a%2Fb" and "é" becomes its UTF-8 bytes "%C3%A9", while ".",
  // "~", "_" and "-" stay as they are. Without a model the request is a GET of the model list.
  const Case cases[] = {
      {"chat-completions", "https://h.example/v1/chat/completions", "m", "POST", "https://h.example/v1/chat/completions",
       "max_tokens"},
      {"anthropic-messages", "https://h.example/v1", "m", "POST", "https://h.example/v1/messages", "max_tokens"},
      {"anthropic-messages", "https://h.example/v12/", "m", "POST", "https://h.example/v12/messages", "max_tokens"},
      {"anthropic-messages", "https://h.example/api", "m", "POST", "https://h.example/api/v1/messages", "max_tokens"},
      {"anthropic-messages", "https://h.example/v", "m", "POST", "https://h.example/v/v1/messages", "max_tokens"},
      {"gemini", "https://h.example/v1beta", "a/b", "POST", "https://h.example/v1beta/models/a%2Fb:generateContent",
       "generationConfig"},
      {"gemini", "https://h.example", "x y.é~_-", "POST",
       "https://h.example/models/x%20y.%C3%A9~_-:generateContent", "generationConfig"},
      {"responses", "https://h.example/v1/responses", "m", "POST", "https://h.example/v1/responses",
       "max_output_tokens"},
      {"openai-responses", "https://h.example/v1", "m", "POST", "https://h.example/v1/responses", "max_output_tokens"},
      {"responses", "https://h.example/v1/", std::nullopt, "GET", "https://h.example/v1/models", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.base);
    const net::HttpRequest request = connection_test_request(c.protocol, c.base, c.model, "sk-1");
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.url, c.url);
    // The key goes out in both common header forms whatever the protocol; only Gemini gets the
    // x-goog-api-key form in addition.
    EXPECT_EQ(header_of(request, "authorization"), "Bearer sk-1");
    EXPECT_EQ(header_of(request, "x-api-key"), "sk-1");
    EXPECT_EQ(header_of(request, "x-goog-api-key"), c.protocol == "gemini" ? "sk-1" : "-");
    EXPECT_EQ(header_of(request, "anthropic-version"), "2023-06-01");
    if (c.body_key.empty()) {
      EXPECT_TRUE(request.body.empty());
      continue;
    }
    auto body = core::parse_json(request.body);
    ASSERT_TRUE(body) << request.body;
    EXPECT_NE(core::member(*body, c.body_key), nullptr) << request.body;
    // Gemini names the model in the URL, so its body must not have a "model" member; the other
    // bodies must.
    EXPECT_EQ(core::member(*body, "model") == nullptr, c.protocol == "gemini") << request.body;
  }
  const net::HttpRequest keyless = connection_test_request("gemini", "https://h.example", "m", "");
  // The exact count shows that an empty key adds no credential header at all, rather than one with
  // an empty value.
  ASSERT_EQ(keyless.headers.size(), 2u);
  EXPECT_EQ(header_of(keyless, "anthropic-version"), "2023-06-01");
  EXPECT_EQ(header_of(keyless, "content-type"), "application/json");
}

TEST(ConnectionTestModel, TheGivenModelThenTheCodexModelThenTheSonnetRole) {
  core::Provider connection;
  EXPECT_EQ(connection_test_model(connection, std::nullopt), std::nullopt);
  // An empty role name counts as no model, the same as a missing one.
  connection.claude_models = json::object{{"sonnet", ""}};
  EXPECT_EQ(connection_test_model(connection, std::nullopt), std::nullopt);
  connection.claude_models = json::object{{"sonnet", "s"}};
  EXPECT_EQ(connection_test_model(connection, std::nullopt), "s");
  // The sonnet role is still set here, so the answer "c" shows that the Codex model comes first,
  // and "g" below shows that an explicit model beats both.
  connection.codex_model = "c";
  EXPECT_EQ(connection_test_model(connection, std::nullopt), "c");
  EXPECT_EQ(connection_test_model(connection, "g"), "g");
}

TEST(ConnectionTestClassification, AnswersGiveTheirStatusAndReason) {
  struct Case {
    int status;
    const char* body;  // nullptr: no JSON
    bool with_model;
    const char* expected_status;
    const char* expected_reason;  // nullptr: none
  };
  // For a 404 the error code decides between a model problem and a wrong address, and an unknown
  // code or no JSON falls back to "not-found". 401 and 403 mean an authentication error even when
  // the body blames the model. The code model_retired gives a model error with 410 but not with
  // 500. A 200 is not enough either: a "status" of "queued" or an "error" object, even an empty
  // one, makes it unavailable despite the text "4", while "error":null is ignored.
  const Case cases[] = {
      {404, R"({"error":{"code":"ModelNotOpen"}})", true, "model-error", "model-not-enabled"},
      {404, R"({"error":{"code":"InvalidEndpointOrModel.ModelIDAccessDisabled"}})", true, "model-error",
       "endpoint-required"},
      {404, R"({"error":{"code":"InvalidEndpointOrModel.NotFound"}})", true, "model-error", "model-not-found"},
      {404, R"({"error":{"code":"PathNotFound"}})", true, "unavailable", "endpoint-not-found"},
      {404, R"({"error":{"code":"InvalidAction"}})", true, "unavailable", "endpoint-not-found"},
      {404, R"({"error":{"code":"Other"}})", true, "unavailable", "not-found"},
      {404, nullptr, true, "unavailable", "not-found"},
      {403, R"({"error":{"code":"model_not_found","message":"The model was retired"}})", true, "authentication-error",
       nullptr},
      {401, nullptr, true, "authentication-error", nullptr},
      {400, nullptr, true, "model-error", nullptr},
      {410, R"({"error":{"code":"model_retired"}})", true, "model-error", nullptr},
      {500, R"({"error":{"code":"model_retired"}})", true, "unavailable", nullptr},
      {200, R"({"status":"incomplete"})", true, "unavailable", nullptr},
      {200, R"({"status":"queued","output_text":"4"})", true, "unavailable", nullptr},
      {200, R"({"type":"error"})", true, "unavailable", nullptr},
      {200, R"({"error":{},"output_text":"4"})", true, "unavailable", nullptr},
      {200, R"({"error":null,"output_text":"4"})", true, "valid", nullptr},
      {200, nullptr, true, "unavailable", nullptr},
      {200, R"({"data":[]})", false, "reachable", nullptr},
      {200, R"([{"id":"m"}])", false, "reachable", nullptr},
      {200, R"({"stop_reason":"refusal","content":[{"text":"no"}]})", true, "model-error", "refused"},
      {200, R"({"promptFeedback":{"blockReason":"OTHER"}})", true, "model-error", "refused"},
      {200, R"({"promptFeedback":{"blockReason":"BLOCK_REASON_UNSPECIFIED"},"candidates":[{"content":{"parts":[{"text":"4"}]}}]})",
       true, "valid", nullptr},
      {200, R"({"candidates":[{"finishReason":"SAFETY"}]})", true, "model-error", "refused"},
      {200, R"({"choices":[{"finish_reason":"content_filter"}]})", true, "model-error", "refused"},
      {200, R"({"choices":[{"message":{"refusal":"no","content":"4"}}]})", true, "model-error", "refused"},
      {200, R"({"output":[{"content":[{"type":"refusal"}]}]})", true, "model-error", "refused"},
      {200, R"({"content":[{"type":"text","text":"4"}]})", true, "valid", nullptr},
      {200, R"({"content":" "})", true, "unavailable", "empty-response"},
      {200, R"({"output_text":"4"})", true, "valid", nullptr},
      {200, R"({"output":[{"content":[{"type":"output_text","text":"4"}]}]})", true, "valid", nullptr},
      {200, R"({"choices":[{"message":{"content":"4"}}]})", true, "valid", nullptr},
      {200, R"({"candidates":[{"content":{"parts":[{"thought":true,"text":"hm"}]}}]})", true, "unavailable",
       "empty-response"},
      {200, R"({"candidates":[{"content":{"parts":[{"thought":true,"text":"hm"},{"text":"4"}]}}]})", true, "valid",
       nullptr},
  };
  // The order of checks matters for a 200 answer. A refusal wins over text, so a message with both
  // "refusal" and content "4" is refused. Blank text, or only parts marked as thought, gives
  // "empty-response"; one ordinary part next to a thought is enough for "valid".
  // BLOCK_REASON_UNSPECIFIED does not count as a block. Without a model, any of the listed JSON
  // answers is merely "reachable".
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + (c.body ? c.body : "(no JSON)"));
    // The parsed value is kept here because the classifier gets only a pointer to it; a null
    // pointer stands for an answer that was not JSON.
    std::optional<json::value> body;
    if (c.body) body = core::parse_json(c.body).value();
    const ConnectionVerdict verdict = classify_connection_answer(c.status, body ? &*body : nullptr, c.with_model);
    EXPECT_EQ(verdict.status, c.expected_status);
    // A null expected reason has to become an empty optional first, since a std::string must not
    // be built from a null pointer.
    EXPECT_EQ(verdict.failure_reason, c.expected_reason ? std::optional<std::string>(c.expected_reason) : std::nullopt);
  }
}

// A connection to a fake service, tested with the given limits.
struct LiveTest {
  // Passed to the connection test as its root. The retired-model records are read back from below
  // it, so each LiveTest starts with none.
  test::TempDir dir;
  FakeUpstream fake;
  core::Provider connection;
  ConnectionTestLimits limits;

  // Sets up an Anthropic-style connection to the fake service; tests that need another protocol or
  // address change the fields before calling test().
  LiveTest() {
    connection.id = "p1";
    connection.display_name = "Fake";
    connection.base_url = fake.url("/v1");
    connection.bearer_token = "sk-live";
    connection.adapter = "anthropic-messages";
  }
  // Runs one connection test with the current fields. Leaving the argument out tests model "m";
  // std::nullopt has to be passed explicitly to ask for the model list. Service and network
  // failures are expected inside the returned object, so an error result fails the test. The empty
  // object returned then makes summary() throw from at().
  json::object test(std::optional<std::string> model = "m") {
    auto result = run(run_connection_test(dir.path(), connection, std::move(model), limits));
    EXPECT_TRUE(result) << result.error();
    return result ? *result : json::object{};
  }
};

// Reduces a result to the three members that vary between the failure cases. The written keys come
// out sorted by name, which is why "status" is listed first here but stands last in the expected
// strings.
std::string summary(const json::object& result) {
  return core::write_json(json::value(json::object{{"status", result.at("status")},
                                                   {"failureReason", result.at("failureReason")},
                                                   {"httpStatus", result.at("httpStatus")}}));
}

TEST(ConnectionTestLive, AValidAnswerCarriesTheCredentialsAndTheResultNamesTheConnection) {
  LiveTest live;
  live.fake.answer("POST", "/v1/messages",
                   FakeAnswer::json(200, R"({"content":[{"type":"text","text":"4"}],"stop_reason":"end_turn"})"));
  const json::object result = live.test();
  EXPECT_EQ(core::write_json(json::value(result)),
            R"({"failureReason":null,"httpStatus":200,"protocol":"anthropic-messages","providerId":"p1",)"
            R"("providerName":"Fake","status":"valid"})");
  // One stored request shows that the test reached the service exactly once, with no second try.
  ASSERT_EQ(live.fake.requests().size(), 1u);
  const test::RecordedRequest seen = live.fake.requests()[0];
  EXPECT_EQ(seen.header("authorization"), "Bearer sk-live");
  EXPECT_EQ(seen.header("x-api-key"), "sk-live");
  EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
  auto body = core::parse_json(seen.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(core::json_str(*body, "model"), "m");
}

TEST(ConnectionTestLive, ServiceAndTransportFailuresAreResults) {
  LiveTest live;
  live.fake.answer("POST", "/v1/messages",
                   FakeAnswer::json(404, R"({"error":{"code":"InvalidEndpointOrModel.NotFound"}})"));
  EXPECT_EQ(summary(live.test()), R"({"failureReason":"model-not-found","httpStatus":404,"status":"model-error"})");

  // A later answer for the same method and path takes the place of the earlier one, so one fake
  // service can play all the cases in turn.
  live.fake.answer("POST", "/v1/messages",
                   FakeAnswer::json(403, R"({"error":{"code":"model_not_found","message":"no such model"}})"));
  EXPECT_EQ(summary(live.test()), R"({"failureReason":null,"httpStatus":403,"status":"authentication-error"})");

  live.fake.answer("POST", "/v1/messages", FakeAnswer::json(200, R"({"status":"incomplete"})"));
  EXPECT_EQ(summary(live.test()), R"({"failureReason":null,"httpStatus":200,"status":"unavailable"})");

  // Valid JSON, but over 2 MiB: it counts as no JSON.
  const std::string head = R"({"content":[{"type":"text","text":")";
  const std::string tail = R"("}]})";
  live.fake.answer("POST", "/v1/messages",
                   FakeAnswer::json(200, head + std::string(2 * 1024 * 1024 + 1 - head.size() - tail.size(), 'x') + tail));
  EXPECT_EQ(summary(live.test()), R"({"failureReason":null,"httpStatus":200,"status":"unavailable"})");
  // The limit is inclusive. The head is 35 bytes and the tail 4, so 2097113 filler characters make
  // exactly 2097152 bytes, which is accepted as valid; the body above had one filler character
  // more and was treated as no JSON, though its status 200 was still reported.
  live.fake.answer("POST", "/v1/messages",
                   FakeAnswer::json(200, head + std::string(2 * 1024 * 1024 - head.size() - tail.size(), 'x') + tail));
  EXPECT_EQ(summary(live.test()), R"({"failureReason":null,"httpStatus":200,"status":"valid"})");

  // The response head is held back for a signal this test does not give, so no status ever
  // arrives. The result has to come from the 300 ms total limit, with httpStatus null.
  live.fake.answer("POST", "/v1/messages", FakeAnswer::json(200, "{}").hold_head_until("never"));
  live.limits.total_timeout = 300ms;
  EXPECT_EQ(summary(live.test()), R"({"failureReason":"timeout","httpStatus":null,"status":"unavailable"})");
  // Back to the default limits, so that the cases below cannot run into the short timeout.
  live.limits = {};

  live.fake.answer("GET", "/v1/models", FakeAnswer::json(200, R"({"data":[{"id":"m"}]})"));
  EXPECT_EQ(summary(live.test(std::nullopt)), R"({"failureReason":null,"httpStatus":200,"status":"reachable"})");
  // Only the newest request is looked at, because the fake service has recorded the earlier cases
  // as well.
  EXPECT_EQ(live.fake.requests().back().target, "/v1/models");

  std::uint16_t closed_port = 0;
  {
    // Starting a service and letting it go at the end of this block yields a port number that was
    // just in use and now has no listener. The block has to close before the test call, or the
    // connection would succeed.
    FakeUpstream gone;
    closed_port = gone.port();
  }
  live.connection.base_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1";
  EXPECT_EQ(summary(live.test()), R"({"failureReason":"connect","httpStatus":null,"status":"unavailable"})");
}

TEST(ConnectionTestLive, ARetiredModelIsRecordedAndACompleteAnswerClearsIt) {
  LiveTest live;
  // The answers below use the chat-completions form, where finish_reason tells a complete answer
  // from one that merely has text.
  live.connection.adapter = "chat-completions";
  // Counts the entries in the retired-models file under the test root. Text that does not parse,
  // or has no "entries" object, counts as zero, so the count of 1 after the first answer also
  // shows that a well-formed file was written.
  const auto marks = [&] {
    auto text = test::read_text(catalog::retired_models_path(live.dir.path()));
    auto parsed = core::parse_json(text);
    const json::object* entries = parsed ? core::as_object(core::member(*parsed, "entries")) : nullptr;
    return entries ? entries->size() : std::size_t(0);
  };
  live.fake.answer("POST", "/v1/chat/completions",
                   FakeAnswer::json(404, R"({"error":{"code":"model_retired","message":"gone"}})"));
  EXPECT_EQ(core::json_str(json::value(live.test()), "status"), "model-error");
  EXPECT_EQ(marks(), 1u);

  // Text without a finish reason is valid but not complete: the mark stays.
  live.fake.answer("POST", "/v1/chat/completions", FakeAnswer::json(200, R"({"choices":[{"message":{"content":"4"}}]})"));
  EXPECT_EQ(core::json_str(json::value(live.test()), "status"), "valid");
  EXPECT_EQ(marks(), 1u);

  // The same text, now with finish_reason "stop", is a complete answer. The status is "valid" both
  // times; only the count, falling from 1 to 0, shows the difference.
  live.fake.answer("POST", "/v1/chat/completions",
                   FakeAnswer::json(200, R"({"choices":[{"message":{"content":"4"},"finish_reason":"stop"}]})"));
  EXPECT_EQ(core::json_str(json::value(live.test()), "status"), "valid");
  EXPECT_EQ(marks(), 0u);
}

}  // namespace
}  // namespace qv::clients
