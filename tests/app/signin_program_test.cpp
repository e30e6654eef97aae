// Subscription sign-in and sign-out through the real program in line mode, with
// a fake authorization service on 127.0.0.1 and the test playing the browser.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "accounts/vault.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "support/fake_upstream.hpp"
#include "support/id_token_signer.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace json = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using test::ask;

using test::error_of;

// What the test, acting as the browser, got back: the HTTP status and the page text, which the
// tests compare with the program's own messages.
struct BrowserAnswer {
  int status = 0;
  std::string body;
};

// The browser's return to the callback address.
BrowserAnswer browse(const std::string& address) {
  // Split into host, port and target below, so the address has to be a complete URI, as the
  // program's redirect address with a query added is.
  auto url = boost::urls::parse_uri(address);
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  boost::asio::ip::tcp::resolver resolver(io);
  stream.connect(resolver.resolve(std::string(url->host()), std::string(url->port())));
  // The target stays percent-encoded and includes the query, so repeated or overlong parameters
  // reach the program exactly as the test wrote them. The 11 stands for HTTP/1.1.
  http::request<http::empty_body> request(http::verb::get, std::string(url->encoded_target()), 11);
  request.set(http::field::host, std::string(url->encoded_host_and_port()));
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return {static_cast<int>(response.result_int()), response.body()};
}

// Gives the decoded query parameters by name. If a name occurs twice, the later value replaces the
// earlier one.
std::map<std::string, std::string> query_of(const std::string& address) {
  std::map<std::string, std::string> out;
  auto url = boost::urls::parse_uri(address);
  // The option reads a plus sign as a space, so a name hint sent as "Qel+Vask" comes out as "Qel
  // Vask".
  for (const auto& param : url->params(boost::urls::encoding_opts(true))) out[param.key] = param.value;
  return out;
}

// Holds what one sign-in needs on the service's side: the fake upstream, the key that signs its
// identity tokens, and the data folder the program runs on.
struct SignInFixture {
  test::TempDir dir;
  std::filesystem::path root = dir / "run";
  test::FakeUpstream upstream;
  test::IdTokenSigner signer;

  // The data folder is set up by a plain first run, then the signer's public keys are published,
  // so identity tokens signed here can be checked against them.
  SignInFixture() {
    auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                   R"({"requestId":1,"method":"getState","args":[]})" "\n");
    EXPECT_EQ(first.exit_code, 0) << first.err;
    upstream.answer("GET", "/.well-known/jwks.json", test::FakeAnswer::json(200, signer.key_set()));
  }

  std::string issuer() const {
    std::string base = upstream.url("/");
    while (base.ends_with('/')) base.pop_back();
    return base;
  }

  // Prepares the reply to the code exchange. Call it after reading the authorization address,
  // because the nonce comes from there, and before the browser returns with a code. The client id
  // becomes the token's audience, so it must be the one the callback names.
  void answer_tokens(const std::string& nonce, const std::string& client_id, const std::string& subject) {
    // The expiry is in seconds since 1970 and falls in the year 2096, so the token does not run
    // out while the test is in use.
    json::object claims{{"iss", issuer()}, {"aud", client_id}, {"sub", subject}, {"email", "a@example.com"},
                        {"exp", 4'000'000'000}, {"nonce", nonce},
                        {"https://api.openai.com/auth", json::object{{"chatgpt_account_id", "cg-1"}}}};
    json::object answer{{"access_token", "access-1"}, {"refresh_token", "refresh-1"}, {"id_token", signer.token(claims)},
                        {"token_type", "Bearer"},     {"expires_in", 3600},
                        {"scope", "openid resource.invoke chatgpt.tokens.use.direct"}};
    upstream.answer("POST", "/api/accounts/oauth/token", test::FakeAnswer::json(200, core::write_json(answer)));
  }

  // Without the endpoint argument the program runs as it would for a user, which one test needs to
  // see the test address refused.
  test::RunningProgram start(bool with_endpoint = true) {
    std::vector<std::string> arguments{"--vorna-root", root.string(), "--rpc"};
    if (with_endpoint) {
      arguments.push_back("--subscription-test-endpoint");
      arguments.push_back(upstream.url("/"));
    }
    return test::RunningProgram(QV_PROGRAM_PATH, arguments);
  }
};

// Walks the whole flow: begin, read the authorization address, return with two bad callbacks and a
// good one, then find the account in the list.
TEST(SignInProgram, BrowserReturnCompletesTheSignInAndTheAccountIsListed) {
  SignInFixture fixture;
  auto program = fixture.start();
  // An empty platform and an empty account id are accepted and begin a new sign-in.
  json::value begun = ask(program, "beginSubscriptionSignIn", R"([{"platform":"","accountId":""}])");
  EXPECT_EQ(core::json_str(core::member_or_null(core::member_or_null(begun, "result"), "flow"), "status"), "waiting")
      << core::write_json(begun);

  json::value address = ask(program, "subscriptionTestAuthorizationUrl", "[]");
  const std::string auth_url(core::as_string(core::member(address, "result")).value_or(""));
  ASSERT_FALSE(auth_url.empty()) << core::write_json(address);
  // Reading a missing parameter with [] gives an empty string, so its absence shows up as a failed
  // comparison.
  auto query = query_of(auth_url);
  EXPECT_EQ(query["client_id"], "dynamic_agent_client");
  EXPECT_EQ(query["resource"], "https://api.openai.com/v1");
  EXPECT_EQ(query["agent_name_hint"], "Qel Vask");

  // Has to stand before the good callback, since the program exchanges the code while it is
  // answering the browser.
  fixture.answer_tokens(query["nonce"], "client-new", "user-1");
  // A repeated state is refused and leaves the flow waiting.
  BrowserAnswer repeated = browse(query["redirect_uri"] + "?state=" + query["state"] + "&state=" + query["state"]);
  EXPECT_EQ(repeated.status, 400);
  EXPECT_EQ(repeated.body, accounts::msg::kCallbackRepeated);
  // With "?x=" the query alone is 16,386 characters long. Like the repeated state, this refusal
  // must not end the flow.
  BrowserAnswer too_long = browse(query["redirect_uri"] + "?x=" + std::string(16'383, 'a'));
  EXPECT_EQ(too_long.body, accounts::msg::kCallbackTooLong);

  // The same flow still completes after the two refusals, and the client id matches the audience
  // put into the token.
  BrowserAnswer done = browse(query["redirect_uri"] + "?code=c1&client_id=client-new&state=" + query["state"]);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, accounts::msg::kSuccessPage);

  json::value view = ask(program, "getSubscriptionAccounts", "[]");
  const json::array* rows = core::as_array(core::member(core::member_or_null(view, "result"), "accounts"));
  ASSERT_NE(rows, nullptr) << core::write_json(view);
  // The list may hold other rows, so it is enough that one row has both the label and the
  // connected status.
  bool listed = false;
  for (const json::value& row : *rows) {
    listed = listed || (core::json_str(row, "label") == "ChatGPT-1" && core::json_str(row, "status") == "connected");
  }
  EXPECT_TRUE(listed) << core::write_json(view);
}

// Checks the exact message for requests that make no sense, each on its own ground: no flow begun,
// an unknown platform, an account id that does not fit, an argument that is not an object.
TEST(SignInProgram, RefusalsInTheProgramsOwnWords) {
  SignInFixture fixture;
  {
    // The inner block ends this program's use before another starts on the same data folder.
    auto program = fixture.start();
    EXPECT_EQ(error_of(ask(program, "subscriptionTestAuthorizationUrl", "[]")), accounts::msg::kNoPendingLogin);
    EXPECT_EQ(error_of(ask(program, "beginSubscriptionSignIn", R"([{"platform":"gemini"}])")),
              accounts::msg::kSignInPlatformUnsupported);
    EXPECT_EQ(error_of(ask(program, "signOutSubscriptionAccount", R"([{"accountId":"cursor-1"}])")),
              accounts::msg::kInvalidOfficialAccount);
    EXPECT_EQ(error_of(ask(program, "signOutSubscriptionAccount", "[5]")), accounts::msg::kInvalidSubscriptionAccount);
  }

  // Started without the test endpoint. A sign-in is begun first, so the refusal is about the test
  // address itself and not about a missing flow.
  auto normal = fixture.start(false);
  ask(normal, "beginSubscriptionSignIn", R"([{"platform":"chatgpt","accountId":""}])");
  EXPECT_EQ(error_of(ask(normal, "subscriptionTestAuthorizationUrl", "[]")), accounts::msg::kTestUrlRefused);
}

// Begins twice without finishing the first, then completes the second with its own values.
TEST(SignInProgram, SecondBeginCancelsTheFirstFlow) {
  SignInFixture fixture;
  auto program = fixture.start();
  ask(program, "beginSubscriptionSignIn", R"([{"platform":"chatgpt","accountId":""}])");
  auto first = query_of(std::string(
      core::as_string(core::member(ask(program, "subscriptionTestAuthorizationUrl", "[]"), "result")).value_or("")));
  ask(program, "beginSubscriptionSignIn", R"([{"platform":"chatgpt","accountId":""}])");
  auto second = query_of(std::string(
      core::as_string(core::member(ask(program, "subscriptionTestAuthorizationUrl", "[]"), "result")).value_or("")));
  // A fresh state for each flow is what lets a return meant for the first one be told apart from
  // the second.
  EXPECT_NE(first["state"], second["state"]);
  // The token carries the second flow's nonce, and the callback below uses that flow's address and
  // state, so nothing from the first is mixed in.
  fixture.answer_tokens(second["nonce"], "client-new", "user-1");
  BrowserAnswer done = browse(second["redirect_uri"] + "?code=c1&client_id=client-new&state=" + second["state"]);
  EXPECT_EQ(done.status, 200) << done.body;
}

}  // namespace
}  // namespace qv::app
